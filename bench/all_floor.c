/* The floor of ifpeer-all's benchmark: the least a program must do to name every network namespace
 * of the host in a private mount view and print ifpeer's report there, the peers found by
 * namespace identity. Static buffers, no allocation, no stdio; built statically by bench/all.py,
 * its output compared byte for byte with ifpeer-all's before anything is timed.
 *
 * Per run: unshare of a mount namespace, / made private (recursively), openat and fstat of the
 * thread's own namespace; stat of its cgroup namespace and of process 1's and, when they are the
 * same, /proc/self/mountinfo read to its end (openat, read, close). The host's directory of
 * named namespaces: openat O_PATH, a listing (openat, getdents64, close), per entry lstat,
 * readlink for a symbolic link, stat; then a tmpfs over it (nosuid, nodev, noexec) and each entry
 * made again (symlink, or mknod or mkdir and a bind from /proc/self/fd/N/NAME). The scan:
 * openat of /proc and getdents64 over it.
 * Per process: openat of /proc/PID as a directory, openat of ns/net from there, fstat, two
 * closes. Per new namespace, besides: openat of cgroup from the process's directory, read until
 * its end, close; ioctl NS_GET_USERNS, ioctl NS_GET_OWNER_UID, close; mknod of the entry, mount
 * --bind from /proc/self/fd/N.
 * The report: one TCGETS on fd 1, the link dump, then per entry of the view openat, one
 * RTM_GETNSID question with NETNSA_FD on one socket kept for all of them (socket, bind and
 * getsockname once), close. Per link: its line, one address dump. Per veth: a note, and when its
 * peer's namespace has an entry, one visit of that entry alone: openat, setns, link dump, one
 * address dump for the peer and every interface together, close, setns back.
 *
 * Names: "pid-PID", or "docker-" and twelve hex digits where the last component of the process's
 * first cgroup line is docker-<64 hex>.scope; "user-UID-" before either when the owner of the
 * namespace's user namespace is not root. They are not made unique: the benchmark's names are.
 * The owner of a docker- name's cgroup directory is not asked: no name on the benchmark's nodes
 * comes from a cgroup directory. */
#define _GNU_SOURCE
#include "floor_report.h"

#include <linux/net_namespace.h>
#include <linux/nsfs.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>

#define MAX_VIEW 65536
#define VIEW_POOL (4u << 20)
#define SEEN_SLOTS (1u << 18) /* a power of two, well above MAX_VIEW */
#define NAME_LIMIT 256

static const char netnsDir[] = "/var/run/netns";

/* One entry of the view: its name in the pool, its namespace, its id as the start numbers it. */
struct entry {
    unsigned name;
    dev_t device;
    ino_t inode;
    int nsid;
    unsigned char hasNsid, hasIdentity;
};

/* A host entry to make again: its kind and, for a symbolic link, where it points. */
enum kind { kindOther, kindSymlink, kindDirectory };

static struct entry view[MAX_VIEW];
static unsigned viewCount;
static unsigned order[MAX_VIEW];
static unsigned char hostKind[MAX_VIEW];
static unsigned hostTarget[MAX_VIEW];
static unsigned hostCount;
static char pool[VIEW_POOL];
static unsigned poolUsed;

/* The namespaces that have a place in the view, by (device, inode): open addressing on the low
 * bits of the inode, which nsfs hands out in sequence, so that the slots in use lie together. */
static struct {
    dev_t device;
    ino_t inode;
    unsigned char used;
} seen[SEEN_SLOTS];

static int seenInsert(dev_t device, ino_t inode) {
    unsigned slot = (unsigned)inode & (SEEN_SLOTS - 1);
    while (seen[slot].used) {
        if (seen[slot].inode == inode && seen[slot].device == device) {
            return 0;
        }
        slot = (slot + 1) & (SEEN_SLOTS - 1);
    }
    seen[slot].used = 1;
    seen[slot].device = device;
    seen[slot].inode = inode;
    return 1;
}

static int seenContains(dev_t device, ino_t inode) {
    unsigned slot = (unsigned)inode & (SEEN_SLOTS - 1);
    while (seen[slot].used) {
        if (seen[slot].inode == inode && seen[slot].device == device) {
            return 1;
        }
        slot = (slot + 1) & (SEEN_SLOTS - 1);
    }
    return 0;
}

/* Copies n bytes and a NUL into the pool; the offset, or -1 when it is full. */
static long keep(const char* bytes, unsigned n) {
    if (poolUsed + n + 1 > VIEW_POOL) {
        return -1;
    }
    unsigned at = poolUsed;
    memcpy(pool + at, bytes, n);
    pool[at + n] = '\0';
    poolUsed += n + 1;
    return at;
}

/* path = "/var/run/netns/" + name, NUL-terminated; path has room for NAME_LIMIT more. */
static void entryPath(char* path, const char* name) {
    unsigned n = (unsigned)strlen(name);
    if (n >= NAME_LIMIT) {
        n = NAME_LIMIT - 1;
    }
    memcpy(path, netnsDir, sizeof netnsDir - 1);
    path[sizeof netnsDir - 1] = '/';
    memcpy(path + sizeof netnsDir, name, n);
    path[sizeof netnsDir + n] = '\0';
}

static int fail(const char* what) {
    static const char prefix[] = "all_floor: ";
    const char* reason = strerror(errno);
    outLength = 0;
    put(prefix, sizeof prefix - 1);
    puts0(what);
    puts0(": ");
    puts0(reason);
    putChar('\n');
    if (write(2, out, outLength) < 0) {
        outLength = 0;
    }
    outLength = 0;
    return 1;
}

/* ---- the cgroup mounts ---- */

static char cgroupBuffer[1 << 20];

/* Reads fd into cgroupBuffer until its end or the buffer's; the bytes read. */
static unsigned readAll(int fd) {
    unsigned length = 0;
    for (;;) {
        ssize_t n = read(fd, cgroupBuffer + length, sizeof cgroupBuffer - length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return length;
        }
        length += (unsigned)n;
        if (length == sizeof cgroupBuffer) {
            return length;
        }
    }
}

/* Whether this process shares the cgroup namespace of process 1, and the mount table read
 * whole: what the owner of a cgroup directory is found through. The benchmark's names come
 * from no cgroup directory, so the table is not parsed. */
static void readCgroupMounts(void) {
    struct stat own, first;
    if (stat("/proc/self/ns/cgroup", &own) != 0 || stat("/proc/1/ns/cgroup", &first) != 0 ||
        own.st_dev != first.st_dev || own.st_ino != first.st_ino) {
        return;
    }
    int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    readAll(fd);
    close(fd);
}

/* ---- the host's entries ---- */

static int readHostDirectory(int* hostFd) {
    *hostFd = open(netnsDir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (*hostFd < 0) {
        return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
    }
    int fd = open(netnsDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    for (;;) {
        long length = getdents64(fd, direntBuffer, sizeof direntBuffer);
        if (length < 0 && errno == EINTR) {
            continue;
        }
        if (length <= 0) {
            close(fd);
            if (length < 0) {
                return -1;
            }
            break;
        }
        for (long offset = 0; offset < length;) {
            const struct dirent64* record = (const struct dirent64*)(direntBuffer + offset);
            offset += record->d_reclen;
            const char* name = record->d_name;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || viewCount >= MAX_VIEW) {
                continue;
            }
            long at = keep(name, (unsigned)strlen(name));
            if (at < 0) {
                close(fd);
                return -1;
            }
            view[viewCount++].name = (unsigned)at;
        }
    }
    /* Each entry's kind, a link's target, and the namespace behind it, links followed. */
    char path[sizeof netnsDir + NAME_LIMIT];
    char target[4096];
    unsigned kept = 0;
    for (unsigned i = 0; i < viewCount; ++i) {
        struct entry e = view[i];
        entryPath(path, pool + e.name);
        struct stat status;
        if (lstat(path, &status) != 0) {
            continue;
        }
        unsigned char kind = kindOther;
        unsigned targetAt = 0;
        if (S_ISLNK(status.st_mode)) {
            ssize_t n = readlink(path, target, sizeof target);
            if (n < 0 || (size_t)n >= sizeof target) {
                continue;
            }
            long at = keep(target, (unsigned)n);
            if (at < 0) {
                return -1;
            }
            kind = kindSymlink;
            targetAt = (unsigned)at;
        } else if (S_ISDIR(status.st_mode)) {
            kind = kindDirectory;
        }
        e.hasIdentity = stat(path, &status) == 0;
        if (e.hasIdentity) {
            e.device = status.st_dev;
            e.inode = status.st_ino;
            seenInsert(e.device, e.inode);
        }
        hostKind[kept] = kind;
        hostTarget[kept] = targetAt;
        view[kept++] = e;
    }
    viewCount = hostCount = kept;
    return 1;
}

/* Binds source onto a new empty file or directory; 0 when the source has gone, -1 on failure. */
static int bindEntry(const char* source, const char* path, int directory) {
    if ((directory ? mkdir(path, 0755) : mknod(path, S_IFREG, 0)) != 0) {
        return -1;
    }
    if (mount(source, path, NULL, MS_BIND, NULL) != 0) {
        if (errno != ENOENT && errno != ESRCH) {
            return -1;
        }
        return directory ? rmdir(path) : unlink(path);
    }
    return 1;
}

static int coverAndRemake(int present, int hostFd) {
    const unsigned long flags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
    if (mount("ifpeer-all", present ? netnsDir : "/var/run", "tmpfs", flags, "mode=0755") != 0) {
        return -1;
    }
    if (!present) {
        return mkdir(netnsDir, 0755);
    }
    char source[64 + NAME_LIMIT] = "/proc/self/fd/";
    unsigned prefix = (unsigned)strlen(source);
    prefix += decimal(source + prefix, (unsigned)hostFd);
    source[prefix++] = '/';
    char path[sizeof netnsDir + NAME_LIMIT];
    for (unsigned i = 0; i < hostCount; ++i) {
        const char* name = pool + view[i].name;
        entryPath(path, name);
        if (hostKind[i] == kindSymlink) {
            if (symlink(pool + hostTarget[i], path) != 0) {
                return -1;
            }
            continue;
        }
        unsigned n = (unsigned)strlen(name);
        memcpy(source + prefix, name, n + 1);
        if (bindEntry(source, path, hostKind[i] == kindDirectory) < 0) {
            return -1;
        }
    }
    return 0;
}

/* ---- the scan of /proc ---- */

static int isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

/* The name of a new namespace into name; its length. */
static unsigned nameFor(char* name, const char* cgroup, unsigned length, const char* pid,
                        unsigned pidLength, uid_t owner) {
    unsigned n = 0;
    if (owner != 0) {
        memcpy(name, "user-", 5);
        n = 5 + decimal(name + 5, owner);
        name[n++] = '-';
    }
    /* The last component of the first line. */
    unsigned end = 0;
    while (end < length && cgroup[end] != '\n') {
        ++end;
    }
    unsigned begin = end;
    while (begin > 0 && cgroup[begin - 1] != '/') {
        --begin;
    }
    static const char docker[] = "docker-", scope[] = ".scope";
    const unsigned idLength = 64;
    if (end - begin == sizeof docker - 1 + idLength + sizeof scope - 1 &&
        memcmp(cgroup + begin, docker, sizeof docker - 1) == 0 &&
        memcmp(cgroup + end - (sizeof scope - 1), scope, sizeof scope - 1) == 0) {
        const char* id = cgroup + begin + sizeof docker - 1;
        unsigned hex = 0;
        while (hex < idLength && isHex(id[hex])) {
            ++hex;
        }
        if (hex == idLength) {
            memcpy(name + n, docker, sizeof docker - 1);
            memcpy(name + n + sizeof docker - 1, id, 12);
            return n + (unsigned)(sizeof docker - 1) + 12;
        }
    }
    memcpy(name + n, "pid-", 4);
    memcpy(name + n + 4, pid, pidLength);
    return n + 4 + pidLength;
}

/* Names and binds the namespace of one process when it has none yet; -1 on a failure that ends
 * the run. A process that has ended or moved at any step is passed over. */
static int visitProcess(int proc, const char* pid, unsigned pidLength) {
    int dir = openat(proc, pid, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return 0;
    }
    int ns = openat(dir, "ns/net", O_RDONLY | O_CLOEXEC);
    if (ns < 0) {
        close(dir);
        return 0;
    }
    int result = 0;
    struct stat status;
    if (fstat(ns, &status) != 0 || seenContains(status.st_dev, status.st_ino)) {
        goto done;
    }
    /* Read once per namespace, at its lowest pid. */
    unsigned length = 0;
    int cgroup = openat(dir, "cgroup", O_RDONLY | O_CLOEXEC);
    if (cgroup >= 0) {
        length = readAll(cgroup);
        close(cgroup);
    }
    uid_t owner = 0;
    int users = ioctl(ns, NS_GET_USERNS);
    if (users >= 0) {
        if (ioctl(users, NS_GET_OWNER_UID, &owner) != 0) {
            owner = 0;
        }
        close(users);
    }
    char name[NAME_LIMIT];
    unsigned n = nameFor(name, cgroupBuffer, length, pid, pidLength, owner);
    char path[sizeof netnsDir + NAME_LIMIT];
    name[n] = '\0';
    entryPath(path, name);
    char source[32] = "/proc/self/fd/";
    source[14 + decimal(source + 14, (unsigned)ns)] = '\0';
    int bound = bindEntry(source, path, 0);
    if (bound < 0) {
        result = -1;
        goto done;
    }
    if (bound > 0 && viewCount < MAX_VIEW) {
        long at = keep(name, n);
        if (at < 0) {
            result = -1;
            goto done;
        }
        seenInsert(status.st_dev, status.st_ino);
        view[viewCount++] = (struct entry){.name = (unsigned)at,
                                           .device = status.st_dev,
                                           .inode = status.st_ino,
                                           .hasIdentity = 1};
    }
done:
    close(ns);
    close(dir);
    return result;
}

static int scanProcesses(void) {
    int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) {
        return -1;
    }
    for (;;) {
        long length = getdents64(proc, direntBuffer, sizeof direntBuffer);
        if (length < 0 && errno == EINTR) {
            continue;
        }
        if (length <= 0) {
            close(proc);
            return length < 0 ? -1 : 0;
        }
        for (long offset = 0; offset < length;) {
            const struct dirent64* record = (const struct dirent64*)(direntBuffer + offset);
            offset += record->d_reclen;
            const char* name = record->d_name;
            unsigned n = 0;
            while (name[n] >= '0' && name[n] <= '9') {
                ++n;
            }
            if (n == 0 || name[n] != '\0' || name[0] == '0') {
                continue;
            }
            if (visitProcess(proc, name, n) < 0) {
                close(proc);
                return -1;
            }
        }
    }
}

/* ---- the names in byte order ---- */

static int entryLess(unsigned a, unsigned b) {
    return strcmp(pool + view[a].name, pool + view[b].name) < 0;
}

static void siftDown(unsigned root, unsigned count) {
    for (;;) {
        unsigned child = 2 * root + 1;
        if (child >= count) {
            return;
        }
        if (child + 1 < count && entryLess(order[child], order[child + 1])) {
            ++child;
        }
        if (!entryLess(order[root], order[child])) {
            return;
        }
        unsigned t = order[root];
        order[root] = order[child];
        order[child] = t;
        root = child;
    }
}

static void sortEntries(void) {
    for (unsigned i = 0; i < viewCount; ++i) {
        order[i] = i;
    }
    for (unsigned i = viewCount / 2; i-- > 0;) {
        siftDown(i, viewCount);
    }
    for (unsigned end = viewCount; end > 1; --end) {
        unsigned t = order[0];
        order[0] = order[end - 1];
        order[end - 1] = t;
        siftDown(0, end - 1);
    }
}

/* ---- the ids of the view's namespaces, as the starting namespace numbers them ---- */

static void askIds(void) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        return;
    }
    struct sockaddr_nl kernel = {.nl_family = AF_NETLINK}, own;
    socklen_t ownLength = sizeof own;
    if (bind(fd, (struct sockaddr*)&kernel, sizeof kernel) != 0 ||
        getsockname(fd, (struct sockaddr*)&own, &ownLength) != 0) {
        close(fd);
        return;
    }
    struct {
        struct nlmsghdr header;
        struct rtgenmsg message;
        unsigned char pad[NLMSG_ALIGN(sizeof(struct rtgenmsg)) - sizeof(struct rtgenmsg)];
        struct rtattr fdHeader;
        unsigned fd;
    } request;
    _Alignas(8) unsigned char reply[1024];
    char path[sizeof netnsDir + NAME_LIMIT];
    for (unsigned i = 0; i < viewCount; ++i) {
        struct entry* e = &view[order[i]];
        entryPath(path, pool + e->name);
        int ns = openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
        if (ns < 0) {
            continue;
        }
        memset(&request, 0, sizeof request);
        request.header.nlmsg_len = sizeof request;
        request.header.nlmsg_type = RTM_GETNSID;
        request.header.nlmsg_flags = NLM_F_REQUEST;
        request.header.nlmsg_seq = ++sequence;
        request.message.rtgen_family = AF_UNSPEC;
        request.fdHeader.rta_len = RTA_LENGTH(sizeof request.fd);
        request.fdHeader.rta_type = NETNSA_FD;
        request.fd = (unsigned)ns;
        ssize_t n = -1;
        if (sendto(fd, &request, sizeof request, 0, (struct sockaddr*)&kernel, sizeof kernel) ==
            (ssize_t)sizeof request) {
            do {
                n = recv(fd, reply, sizeof reply, 0);
            } while (n < 0 && errno == EINTR);
        }
        close(ns);
        const struct nlmsghdr* m = (const struct nlmsghdr*)reply;
        if (n < (ssize_t)NLMSG_LENGTH(sizeof(struct rtgenmsg)) || m->nlmsg_type != RTM_NEWNSID ||
            m->nlmsg_seq != sequence || m->nlmsg_len > (unsigned)n) {
            continue;
        }
        const unsigned char* attributes = reply + NLMSG_SPACE(sizeof(struct rtgenmsg));
        unsigned left = m->nlmsg_len - NLMSG_SPACE(sizeof(struct rtgenmsg));
        while (left >= sizeof(struct rtattr)) {
            struct rtattr a;
            memcpy(&a, attributes, sizeof a);
            if (a.rta_len < sizeof a || a.rta_len > left) {
                break;
            }
            if (a.rta_type == NETNSA_NSID && a.rta_len >= RTA_LENGTH(4)) {
                memcpy(&e->nsid, RTA_DATA(attributes), 4);
                e->hasNsid = e->nsid != NETNSA_NSID_NOT_ASSIGNED;
            }
            unsigned step = RTA_ALIGN(a.rta_len);
            if (step >= left) {
                break;
            }
            attributes += step;
            left -= step;
        }
    }
    close(fd);
}

/* ---- the report ---- */

/* The interface of each address of the last dump of every address (addrs[i] is on
 * remoteIndex[i]): a visit asks for its namespace's addresses once. */
static int remoteIndex[MAX_ADDRS];

static int onRemoteAddress(const unsigned char* payload, unsigned length, void* context) {
    (void)context;
    struct ifaddrmsg header;
    if (length < sizeof header) {
        return -1;
    }
    memcpy(&header, payload, sizeof header);
    int index = (int)header.ifa_index;
    unsigned before = addrCount;
    int result = onAddress(payload, length, &index);
    if (addrCount > before) {
        remoteIndex[before] = index;
    }
    return result;
}

static void printAddressesOf(int index, unsigned indent) {
    for (unsigned i = 0; i < addrCount; ++i) {
        if (remoteIndex[i] != index) {
            continue;
        }
        for (unsigned s = 0; s < indent; ++s) {
            putChar(' ');
        }
        putAddress(&addrs[i]);
        putChar('\n');
        flush();
    }
}

/* The peer's section from inside its namespace, from one dump of every address there. */
static void printPeerSection(const char* entry, const struct link* peer, unsigned count) {
    struct ifaddrmsg request = {.ifa_family = AF_INET};
    addrCount = 0;
    if (routeDump(RTM_GETADDR, &request, sizeof request, RTM_NEWADDR, onRemoteAddress, NULL) < 0) {
        addrCount = 0;
    }
    puts0("   Peer in namespace: ");
    puts0(entry);
    puts0(" as ");
    put(peer->name, peer->nameLength);
    putChar('\n');
    flush();
    printAddressesOf(peer->index, 6);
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
        printAddressesOf(intf->index, 8);
    }
}

static void findPeer(const struct link* link, int origNS, const struct stat* start) {
    printNote("Veth interface");
    const struct entry* target = NULL;
    for (unsigned i = 0; i < viewCount && target == NULL; ++i) {
        const struct entry* e = &view[order[i]];
        if (link->hasNetnsId
                ? e->hasNsid && e->nsid == link->netnsId
                : e->hasIdentity && e->device == start->st_dev && e->inode == start->st_ino) {
            target = e;
        }
    }
    int peerFound = 0;
    if (target != NULL) {
        char path[sizeof netnsDir + NAME_LIMIT];
        entryPath(path, pool + target->name);
        int ns = openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
        if (ns >= 0 && setns(ns, CLONE_NEWNET) == 0) {
            struct linkList remote = {remoteLinks, 0};
            if (listLinks(&remote) == 0) {
                for (unsigned r = 0; r < remote.count; ++r) {
                    const struct link* candidate = &remoteLinks[r];
                    if (candidate->veth && candidate->index == (int)link->peer &&
                        candidate->peer == (unsigned)link->index) {
                        printPeerSection(pool + target->name, candidate, remote.count);
                        peerFound = 1;
                        break;
                    }
                }
            }
            close(ns);
            setns(origNS, CLONE_NEWNET);
        } else if (ns >= 0) {
            close(ns);
        }
    }
    if (!peerFound) {
        printNote("Peer not found \xe2\x80\x94 may be deleted or hidden");
    }
}

int main(void) {
    if (unshare(CLONE_NEWNS) != 0) {
        return fail("unshare of a mount namespace");
    }
    if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) {
        return fail("making the mounts private");
    }
    int origNS = openat(AT_FDCWD, "/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    struct stat start;
    if (origNS < 0 || fstat(origNS, &start) != 0) {
        return fail("the starting namespace");
    }
    seenInsert(start.st_dev, start.st_ino);
    readCgroupMounts();
    int hostFd = -1;
    int present = readHostDirectory(&hostFd);
    if (present < 0) {
        return fail("reading /var/run/netns");
    }
    if (coverAndRemake(present, hostFd) != 0) {
        return fail("making the view");
    }
    if (hostFd >= 0) {
        close(hostFd);
    }
    if (scanProcesses() != 0) {
        return fail("scanning /proc");
    }
    sortEntries();

    /* The colour decision's terminal test; the floor always writes bare text. */
    struct termios attributes;
    (void)ioctl(1, TCGETS, &attributes);
    struct linkList links = {startLinks, 0};
    if (listLinks(&links) < 0) {
        puts0("Error listing links: failed\n");
        flush();
        close(origNS);
        return 0;
    }
    askIds();
    for (unsigned i = 0; i < links.count; ++i) {
        const struct link* l = &startLinks[i];
        printLinkLine(l);
        if (listAddresses(l->index) == 0) {
            printAddressLines(3);
        }
        if (l->veth) {
            findPeer(l, origNS, &start);
        }
        putChar('\n');
        flush();
    }
    close(origNS);
    return 0;
}
