/* The report half of the benchmark's floors (floor.c for ifpeer, all_floor.c for ifpeer-all):
 * route-netlink dumps, the link and address parsers, and the report's writes; static buffers, no
 * allocation, no stdio. Every dump: socket, bind, sendto, getsockname, recvfrom until done,
 * close. One write per printed piece: four for a link line, one per address line and note. */
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

/* These limits act differently: a dump with more than 16384 links fails as a whole in onLink,
   while IPv4 addresses past MAX_ADDRS are dropped by onAddress and the dump still succeeds. */
#define LINK_CAPACITY 16384
#define MAX_ADDRS 65536
#define NAME_MAX_BYTES 64
#define HW_MAX_BYTES 32

/* One link as onLink fills it. The name has no terminating NUL, so it must be printed with
   nameLength; hw counts for hwLength bytes, and netnsId means something only when hasNetnsId is
   set. */
struct link {
    int index;
    unsigned flags, mtu, peer;
    int netnsId; /* IFLA_LINK_NETNSID: the peer's namespace as this one numbers it */
    unsigned char nameLength, hwLength, veth, hasNetnsId;
    char name[NAME_MAX_BYTES];
    unsigned char hw[HW_MAX_BYTES];
};

/* One IPv4 address in network byte order. When present is 0, bytes and prefix hold leftovers of an
   earlier dump and putAddress ignores them. */
struct address {
    unsigned char bytes[4];
    unsigned char prefix;
    unsigned char present;
};

/* Two tables, because a visit to another namespace lists its links while the caller is still
   walking startLinks; each visit overwrites remoteLinks. */
static struct link startLinks[LINK_CAPACITY], remoteLinks[LINK_CAPACITY];
/* Holds the last address dump only: every dump starts again at addrCount 0, so the lines must be
   printed before the next one is asked for. */
static struct address addrs[MAX_ADDRS];
static unsigned addrCount;
static unsigned sequence;
/* A dump is collected whole before any record is parsed: every datagram lands in this store
 * behind the previous one, with 64 KiB of room for each receive. Untouched pages cost nothing. */
#define STORE_SIZE (256u << 20)
#define MAX_PAYLOADS (1u << 20)
static unsigned char store[STORE_SIZE] __attribute__((aligned(8)));
/* Pointers into store, good only until the next routeDump, which writes again from the start of
   store. A handler must therefore copy what it keeps and must not start a dump itself. */
static const unsigned char* payloadAt[MAX_PAYLOADS];
static unsigned payloadSize[MAX_PAYLOADS];
static unsigned char direntBuffer[32768] __attribute__((aligned(8)));
static char out[4096];
static unsigned outLength;

/* ---- output: one write per piece ---- */

static void put(const char* text, unsigned length) {
    /* Text past 4096 bytes is cut off, not flushed. outLength never exceeds the buffer, so the
       subtraction cannot wrap. */
    if (outLength + length > sizeof out) {
        length = (unsigned)sizeof out - outLength;
    }
    memcpy(out + outLength, text, length);
    outLength += length;
}

static void puts0(const char* text) {
    put(text, (unsigned)strlen(text));
}

static void putChar(char c) {
    put(&c, 1);
}

/* The decimal digits of value at to; their count. */
static unsigned decimal(char* to, unsigned long value) {
    char digits[24];
    unsigned n = 0;
    do {
        /* Digits are laid down from the end of the buffer: 192 puts 2 at index 23, 9 at 22 and 1
           at 21, then three bytes are copied from index 21. The do loop makes 0 come out as one
           digit, and 24 places hold the 20 digits of the largest 64-bit value. */
        digits[sizeof digits - 1 - n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    memcpy(to, digits + sizeof digits - n, n);
    return n;
}

static void putUnsigned(unsigned long value) {
    char digits[24];
    put(digits, decimal(digits, value));
}

static void flush(void) {
    const char* p = out;
    unsigned left = outLength;
    /* A short write goes on from where it stopped and an interrupted one is repeated; after
       another error the rest of the piece is dropped. */
    while (left > 0) {
        ssize_t n = write(1, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        p += n;
        left -= (unsigned)n;
    }
    outLength = 0;
}

static void putAddress(const struct address* a) {
    /* No IPv4 prefix is longer than 32, so such a record is printed like one without an address. */
    if (!a->present || a->prefix > 32) {
        puts0("<nil>");
        return;
    }
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            putChar('.');
        }
        putUnsigned(a->bytes[i]);
    }
    putChar('/');
    putUnsigned(a->prefix);
}

static void printAddressLines(unsigned indent) {
    for (unsigned i = 0; i < addrCount; ++i) {
        for (unsigned s = 0; s < indent; ++s) {
            putChar(' ');
        }
        putAddress(&addrs[i]);
        putChar('\n');
        flush();
    }
}

static void printNote(const char* text) {
    puts0("   ");
    puts0(text);
    putChar('\n');
    flush();
}

/* ---- route-netlink dump ---- */

typedef int (*payloadHandler)(const unsigned char* payload, unsigned length, void* context);

/* Waits up to 60 seconds for the socket; a signal starts the wait anew. An error condition on the
   socket also counts as ready, and the caller's next send or receive then reports it. */
static int waitFor(int fd, short events) {
    struct pollfd entry = {fd, events, 0};
    for (;;) {
        int ready = poll(&entry, 1, 60000);
        if (ready > 0) {
            return 0;
        }
        if (ready == 0 || errno != EINTR) {
            return -1;
        }
    }
}

/* Gives 0 when the dump completed (every reply payload went to handle), -1 on any failure. */
static int routeDump(unsigned short type, const void* payload, unsigned payloadLength,
                     unsigned short replyType, payloadHandler handle, void* context) {
    /* Room for the 16-byte header and at most 48 bytes of payload, which is not checked. The
       largest request here, from listLinks, has 24 bytes of payload, 40 in all. */
    unsigned char request[64];
    struct nlmsghdr* header = (struct nlmsghdr*)request;
    header->nlmsg_len = (unsigned)sizeof *header + payloadLength;
    header->nlmsg_type = type;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    header->nlmsg_seq = ++sequence;
    header->nlmsg_pid = 0;
    memcpy(request + sizeof *header, payload, payloadLength);

    /* The socket belongs to the network namespace the thread is in at this moment, so a setns
       before the call decides whose links or addresses are dumped. Non-blocking mode leaves all
       waiting to waitFor and its time limit. */
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) {
        return -1;
    }
    int result = -1;
    int interrupted = 0;
    struct sockaddr_nl kernel = {.nl_family = AF_NETLINK};
    /* Binding with port id 0 lets the kernel choose one; getsockname below reads it back, since
       replies are matched against it. */
    if (bind(fd, (struct sockaddr*)&kernel, sizeof kernel) < 0) {
        goto done;
    }
    while (sendto(fd, request, header->nlmsg_len, 0, (struct sockaddr*)&kernel, sizeof kernel) <
           0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN || waitFor(fd, POLLOUT) < 0) {
            goto done;
        }
    }
    struct sockaddr_nl own;
    socklen_t ownLength = sizeof own;
    if (getsockname(fd, (struct sockaddr*)&own, &ownLength) < 0 || own.nl_family != AF_NETLINK) {
        goto done;
    }
    unsigned stored = 0, payloads = 0;
    for (;;) {
        /* Each receive is offered a full 64 KiB, so a dump that leaves less room than that is
           given up instead of being parsed in part. */
        if (stored + 65536 > STORE_SIZE) {
            goto done;
        }
        unsigned char* receiveBuffer = store + stored;
        struct sockaddr_nl source;
        socklen_t sourceLength = sizeof source;
        ssize_t received =
            recvfrom(fd, receiveBuffer, 65536, 0, (struct sockaddr*)&source, &sourceLength);
        if (received < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN || waitFor(fd, POLLIN) < 0) {
                goto done;
            }
            continue;
        }
        /* The kernel sends from port id 0. A datagram from another sender, or one too short for a
           message header, fails the dump. */
        if (source.nl_family != AF_NETLINK || received < 16 || source.nl_pid != 0) {
            goto done;
        }
        int kept = 0;
        /* The last message of a datagram may lack its padding: one of 37 bytes has an aligned
           length of 40, which would exceed the bytes left if these were not rounded up to 40 too. */
        unsigned left = ((unsigned)received + 3U) & ~3U;
        const unsigned char* at = receiveBuffer;
        while (left >= 16) {
            const struct nlmsghdr* m = (const struct nlmsghdr*)at;
            unsigned aligned = NLMSG_ALIGN(m->nlmsg_len);
            /* A length below the header's own 16 bytes would make bodyLength wrap, and a length of
               0 would keep the walk on the same spot. */
            if (m->nlmsg_len < 16 || aligned > left) {
                goto done;
            }
            if (m->nlmsg_seq != header->nlmsg_seq) {
                goto done;
            }
            /* A message with another port id is stepped over, whereas a wrong sequence number
               above fails the dump. */
            if (m->nlmsg_pid == own.nl_pid) {
                /* The kernel sets this flag when the table changed during the dump, so records may
                   be missing or doubled. Reading goes on to the end, but the result is then a
                   failure. */
                if (m->nlmsg_flags & NLM_F_DUMP_INTR) {
                    interrupted = 1;
                }
                const unsigned char* body = at + 16;
                unsigned bodyLength = m->nlmsg_len - 16;
                if (m->nlmsg_type == NLMSG_DONE && bodyLength == 0) {
                    result = interrupted ? -1 : 0;
                    goto parse;
                }
                if (m->nlmsg_type == NLMSG_DONE || m->nlmsg_type == NLMSG_ERROR) {
                    /* Both message types begin with a status code, 0 for success. The starting
                       value of -1 makes a body too short to hold one count as a failure. */
                    int code = -1;
                    if (bodyLength >= 4) {
                        memcpy(&code, body, 4);
                    }
                    result = (code == 0 && !interrupted) ? 0 : -1;
                    goto parse;
                }
                if (m->nlmsg_type == replyType) {
                    if (payloads >= MAX_PAYLOADS) {
                        goto done;
                    }
                    payloadAt[payloads] = body;
                    payloadSize[payloads++] = bodyLength;
                    kept = 1;
                    /* A reply without the multipart flag is the whole answer; no NLMSG_DONE
                       follows it, and waiting for one would run into the time limit. */
                    if (!(m->nlmsg_flags & NLM_F_MULTI)) {
                        result = interrupted ? -1 : 0;
                        goto parse;
                    }
                }
            }
            at += aligned;
            left -= aligned;
        }
        /* Only a datagram with records in it keeps its place; the room of any other is used again.
           Rounding to 8, as 1001 to 1008, keeps the next datagram aligned for reading its headers
           in place. */
        if (kept) {
            stored += ((unsigned)received + 7U) & ~7U;
        }
    }
parse:
    /* Handlers run only for a complete, uninterrupted dump. One that fails midway leaves the
       records before it in the caller's table, so callers must go by the result and not by the
       count. */
    if (result == 0) {
        for (unsigned i = 0; i < payloads; ++i) {
            if (handle(payloadAt[i], payloadSize[i], context) < 0) {
                result = -1;
                break;
            }
        }
    }
done:
    close(fd);
    return result;
}

/* Walks an attribute list; -1 when it is malformed. */
#define FOR_EACH_ATTRIBUTE(list, length, type, value, valueLength, body) \
    do {                                                                 \
        const unsigned char* walk_ = (list);                             \
        unsigned left_ = (length);                                       \
        while (left_ >= 4) {                                             \
            unsigned short len_, type_;                                  \
            memcpy(&len_, walk_, 2);                                     \
            memcpy(&type_, walk_ + 2, 2);                                \
            if (len_ < 4 || len_ > left_) {                              \
                return -1;                                               \
            }                                                            \
            const unsigned char* value = walk_ + 4;                      \
            unsigned valueLength = len_ - 4U;                            \
            unsigned short type = type_;                                 \
            body;                                                        \
            unsigned step_ = (len_ + 3U) & ~3U;                          \
            if (step_ >= left_) {                                        \
                break;                                                   \
            }                                                            \
            walk_ += step_;                                              \
            left_ -= step_;                                              \
        }                                                                \
    } while (0)

/* The target of a link dump. links must have LINK_CAPACITY places, because onLink checks the count
   against that constant alone. */
struct linkList {
    struct link* links;
    unsigned count;
};

/* Reads the attributes nested in IFLA_LINKINFO. The kind arrives with its NUL, so "veth" is 5
   bytes long. The macro returns -1 from this function on a malformed list, and onLink passes that
   on. */
static int parseKind(const unsigned char* list, unsigned length, unsigned char* veth) {
    FOR_EACH_ATTRIBUTE(list, length, type, value, valueLength, {
        if (type == IFLA_INFO_KIND) {
            *veth = valueLength == 5 && memcmp(value, "veth", 4) == 0;
        }
    });
    return 0;
}

static int onLink(const unsigned char* payload, unsigned length, void* context) {
    struct linkList* list = context;
    if (length < sizeof(struct ifinfomsg) || list->count >= LINK_CAPACITY) {
        return -1;
    }
    struct link* l = &list->links[list->count++];
    struct ifinfomsg info;
    memcpy(&info, payload, sizeof info);
    l->index = info.ifi_index;
    l->flags = info.ifi_flags;
    /* Places in the table are reused from dump to dump, so whatever an absent attribute would
       leave stale is reset here. The name, hw and netnsId need no reset, as their lengths and flag
       guard them. */
    l->mtu = l->peer = 0;
    l->nameLength = l->hwLength = l->veth = l->hasNetnsId = 0;
    FOR_EACH_ATTRIBUTE(
        payload + sizeof info, length - (unsigned)sizeof info, type, value, valueLength, {
            switch (type) {
                case IFLA_ADDRESS: {
                    /* An address of nothing but zero bytes, as loopback has, counts as no address
                       and prints as nothing. */
                    unsigned nonZero = 0;
                    for (unsigned i = 0; i < valueLength; ++i) {
                        nonZero |= value[i];
                    }
                    l->hwLength = 0;
                    if (nonZero) {
                        l->hwLength = (unsigned char)(valueLength < HW_MAX_BYTES ? valueLength
                                                                                 : HW_MAX_BYTES);
                        memcpy(l->hw, value, l->hwLength);
                    }
                    break;
                }
                case IFLA_IFNAME: {
                    /* The value includes the terminating NUL: "eth0" arrives as 5 bytes and is
                       kept as 4. */
                    unsigned n = valueLength > 0 ? valueLength - 1 : 0;
                    if (n > NAME_MAX_BYTES) {
                        n = NAME_MAX_BYTES;
                    }
                    memcpy(l->name, value, n);
                    l->nameLength = (unsigned char)n;
                    break;
                }
                case IFLA_MTU:
                    if (valueLength >= 4) {
                        memcpy(&l->mtu, value, 4);
                    }
                    break;
                case IFLA_LINK:
                    /* For a veth this is the peer's index as numbered in the peer's own namespace,
                       so it says which interface only together with that namespace. */
                    if (valueLength >= 4) {
                        memcpy(&l->peer, value, 4);
                    }
                    break;
                case IFLA_LINK_NETNSID:
                    if (valueLength >= 4) {
                        /* Sent when the other end is in another namespace; findPeer in all_floor.c
                           takes its absence to mean the starting namespace. */
                        memcpy(&l->netnsId, value, 4);
                        l->hasNetnsId = 1;
                    }
                    break;
                case IFLA_LINKINFO:
                    if (parseKind(value, valueLength, &l->veth) < 0) {
                        return -1;
                    }
                    break;
                default:
                    break;
            }
        });
    return 0;
}

/* Fills list with the links of the thread's current namespace, from an empty count. The extra
   attribute asks for virtual function details too; onLink passes over them. */
static int listLinks(struct linkList* list) {
    struct {
        struct ifinfomsg info;
        struct rtattr maskHeader;
        unsigned mask;
    } request = {.info = {.ifi_family = AF_UNSPEC},
                 .maskHeader = {.rta_len = RTA_LENGTH(4), .rta_type = IFLA_EXT_MASK},
                 .mask = RTEXT_FILTER_VF};
    list->count = 0;
    return routeDump(RTM_GETLINK, &request, sizeof request, RTM_NEWLINK, onLink, list);
}

/* Keeps the IPv4 addresses of the interface whose index context points to. The attributes are
   walked before that test, so a malformed record of any other interface fails the dump as well. */
static int onAddress(const unsigned char* payload, unsigned length, void* context) {
    const int* index = context;
    if (length < sizeof(struct ifaddrmsg)) {
        return -1;
    }
    struct ifaddrmsg header;
    memcpy(&header, payload, sizeof header);
    unsigned char address[4], local[4];
    int haveAddress = 0, haveLocal = 0;
    FOR_EACH_ATTRIBUTE(payload + sizeof header, length - (unsigned)sizeof header, type, value,
                       valueLength, {
                           if (type == IFA_ADDRESS) {
                               haveAddress = valueLength == 4;
                               if (haveAddress) {
                                   memcpy(address, value, 4);
                               }
                           } else if (type == IFA_LOCAL) {
                               haveLocal = valueLength == 4;
                               if (haveLocal) {
                                   memcpy(local, value, 4);
                               }
                           }
                       });
    if (header.ifa_family != AF_INET || header.ifa_index != (unsigned)*index ||
        addrCount >= MAX_ADDRS) {
        return 0;
    }
    struct address* a = &addrs[addrCount++];
    a->present = 1;
    if (haveLocal) {
        memcpy(a->bytes, local, 4);
        a->prefix = (haveAddress && memcmp(address, local, 4) == 0) ? header.ifa_prefixlen : 32;
    } else if (haveAddress) {
        memcpy(a->bytes, address, 4);
        a->prefix = header.ifa_prefixlen;
    } else {
        /* The record still counts and prints as a line of its own, with <nil> for the address. */
        a->present = 0;
    }
    return 0;
}

/* The request names no interface, so the kernel sends the addresses of the whole namespace on each
   call and onAddress picks those of index. A failure leaves no addresses to print. */
static int listAddresses(int index) {
    struct ifaddrmsg request = {.ifa_family = AF_INET};
    addrCount = 0;
    int result = routeDump(RTM_GETADDR, &request, sizeof request, RTM_NEWADDR, onAddress, &index);
    if (result < 0) {
        addrCount = 0;
    }
    return result;
}

static void putState(unsigned flags) {
    /* IFF_UP is the administrative flag, so an interface without a carrier still prints as UP. */
    puts0((flags & IFF_UP) ? "UP" : "DOWN");
}

/* The spaces and flushes fix both the bytes and the count of writes: the name with a space, a
   space with the hardware address, a space with the MTU, then the state. A link without a hardware
   address thus shows three spaces between name and MTU. */
static void printLinkLine(const struct link* l) {
    static const char digits[] = "0123456789abcdef";
    put(l->name, l->nameLength);
    putChar(' ');
    flush();
    putChar(' ');
    for (unsigned i = 0; i < l->hwLength; ++i) {
        if (i > 0) {
            putChar(':');
        }
        putChar(digits[l->hw[i] >> 4]);
        putChar(digits[l->hw[i] & 15]);
    }
    flush();
    putChar(' ');
    putUnsigned(l->mtu);
    flush();
    putChar(' ');
    putState(l->flags);
    putChar('\n');
    flush();
}
