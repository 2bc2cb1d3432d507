/* The floor of the benchmark: the same kernel exchanges and the same writes as one ifpeer report
 * with colour off, and nothing else. Static buffers, no allocation, no stdio; built statically
 * by bench/run.py. Its output is compared byte for byte with ifpeer's before anything is timed.
 *
 * Per run: one TCGETS on fd 1, getpid, gettid, openat of the thread's namespace file, one link
 * dump. Per link: four writes for the link line, one address dump, one write per address, one
 * empty line. Per veth: one write, a fresh listing of /var/run/netns/ (openat, getdents64,
 * lstat per entry, close), and per entry visited openat, setns, one link dump, close, setns
 * back; in the peer's namespace one address dump for the peer and one per link listed there.
 * Every dump: socket, bind, sendto, getsockname, recvfrom until done, close (floor_report.h). */
#define _GNU_SOURCE
#include "floor_report.h"

#define MAX_ENTRIES 65536
#define NAME_POOL (1 << 20)

static char namePool[NAME_POOL];
static unsigned nameOffset[MAX_ENTRIES];
static unsigned entryCount;

static const char netnsDir[] = "/var/run/netns/";

/* ---- named namespaces ---- */

static int nameLess(unsigned a, unsigned b) {
    return strcmp(namePool + a, namePool + b) < 0;
}

static void siftDown(unsigned* items, unsigned root, unsigned count) {
    for (;;) {
        unsigned child = 2 * root + 1;
        if (child >= count) {
            return;
        }
        if (child + 1 < count && nameLess(items[child], items[child + 1])) {
            ++child;
        }
        if (!nameLess(items[root], items[child])) {
            return;
        }
        unsigned t = items[root];
        items[root] = items[child];
        items[child] = t;
        root = child;
    }
}

static void sortNames(void) {
    for (unsigned i = entryCount / 2; i-- > 0;) {
        siftDown(nameOffset, i, entryCount);
    }
    for (unsigned end = entryCount; end > 1; --end) {
        unsigned t = nameOffset[0];
        nameOffset[0] = nameOffset[end - 1];
        nameOffset[end - 1] = t;
        siftDown(nameOffset, 0, end - 1);
    }
}

static int listNamespaceEntries(void) {
    int fd = open(netnsDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    unsigned used = 0;
    entryCount = 0;
    int result = 0;
    for (;;) {
        long length = getdents64(fd, direntBuffer, sizeof direntBuffer);
        if (length < 0) {
            if (errno == EINTR) {
                continue;
            }
            result = -1;
            break;
        }
        if (length == 0) {
            break;
        }
        for (long offset = 0; offset < length;) {
            const struct dirent64* entry = (const struct dirent64*)(direntBuffer + offset);
            const char* name = entry->d_name;
            offset += entry->d_reclen;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
                continue;
            }
            unsigned n = (unsigned)strlen(name) + 1;
            if (used + n > NAME_POOL || entryCount >= MAX_ENTRIES) {
                result = -1;
                break;
            }
            memcpy(namePool + used, name, n);
            nameOffset[entryCount++] = used;
            used += n;
        }
    }
    if (result == 0) {
        char path[sizeof netnsDir + 1 + 256];
        unsigned kept = 0;
        for (unsigned i = 0; i < entryCount; ++i) {
            const char* name = namePool + nameOffset[i];
            unsigned n = (unsigned)strlen(name);
            memcpy(path, netnsDir, sizeof netnsDir - 1);
            path[sizeof netnsDir - 1] = '/';
            memcpy(path + sizeof netnsDir, name, n + 1);
            struct stat status;
            if (lstat(path, &status) == 0) {
                nameOffset[kept++] = nameOffset[i];
            } else if (errno != ENOENT) {
                result = -1;
                break;
            }
        }
        entryCount = kept;
    }
    close(fd);
    if (result == 0) {
        sortNames();
    }
    return result;
}

/* The peer's section as ifpeer makes it: one address dump for the peer and one per interface. */
static void printPeerNamespace(const char* entry, const struct link* peer, unsigned count) {
    puts0("   Peer in namespace: ");
    puts0(entry);
    puts0(" as ");
    put(peer->name, peer->nameLength);
    putChar('\n');
    flush();
    if (listAddresses(peer->index) == 0) {
        printAddressLines(6);
    }
    puts0("   Interfaces in namespace: ");
    puts0(entry);
    putChar('\n');
    flush();
    for (unsigned i = 0; i < count; ++i) {
        const struct link* intf = &remoteLinks[i];
        puts0("     ");
        put(intf->name, intf->nameLength);
        putChar(' ');
        putState(intf->flags);
        putChar('\n');
        flush();
        if (listAddresses(intf->index) == 0) {
            printAddressLines(8);
        }
    }
}

static void findVethPeer(const struct link* link, int origNS) {
    printNote("Veth interface");
    int peerFound = 0;
    if (listNamespaceEntries() < 0) {
        printNote("Could not scan netns dir");
    } else {
        char path[sizeof netnsDir + 256];
        for (unsigned i = 0; i < entryCount && !peerFound; ++i) {
            const char* entry = namePool + nameOffset[i];
            memcpy(path, netnsDir, sizeof netnsDir - 1);
            memcpy(path + sizeof netnsDir - 1, entry, strlen(entry) + 1);
            int nsHandle = openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC, 0);
            if (nsHandle < 0) {
                continue;
            }
            if (setns(nsHandle, CLONE_NEWNET) < 0) {
                close(nsHandle);
                continue;
            }
            struct linkList remote = {remoteLinks, 0};
            if (listLinks(&remote) == 0) {
                for (unsigned r = 0; r < remote.count; ++r) {
                    if (remoteLinks[r].veth && remoteLinks[r].peer == (unsigned)link->index) {
                        printPeerNamespace(entry, &remoteLinks[r], remote.count);
                        peerFound = 1;
                        break;
                    }
                }
            }
            close(nsHandle);
            setns(origNS, CLONE_NEWNET);
        }
    }
    if (!peerFound) {
        printNote("Peer not found \xe2\x80\x94 may be deleted or hidden");
    }
}

int main(void) {
    /* The colour decision's terminal test; the floor always writes bare text. */
    struct termios attributes;
    (void)ioctl(1, TCGETS, &attributes);

    char path[64];
    outLength = 0;
    puts0("/proc/");
    putUnsigned((unsigned long)getpid());
    puts0("/task/");
    putUnsigned((unsigned long)gettid());
    puts0("/ns/net");
    memcpy(path, out, outLength);
    path[outLength] = '\0';
    outLength = 0;
    int origNS = openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC, 0);
    if (origNS < 0) {
        puts0("Error getting current namespace: ");
        puts0(strerror(errno));
        putChar('\n');
        flush();
        return 0;
    }
    struct linkList links = {startLinks, 0};
    if (listLinks(&links) < 0) {
        puts0("Error listing links: failed\n");
        flush();
        close(origNS);
        return 0;
    }
    for (unsigned i = 0; i < links.count; ++i) {
        const struct link* l = &startLinks[i];
        printLinkLine(l);
        if (listAddresses(l->index) == 0) {
            printAddressLines(3);
        }
        if (l->veth) {
            findVethPeer(l, origNS);
        }
        putChar('\n');
        flush();
    }
    close(origNS);
    return 0;
}
