/*
 * Turns facts already gathered into one compact JSON document and sends it to standard output.
 * jsonDocument passes a single JsonWriter down through the nested write functions, and each
 * appends at the writer's current position, so the order of the calls is the order of the members
 * in the text. The facts are only read, never changed. Two small readers beside them supply the
 * host name and the time, and turn a failed system call into an absent value.
 */
#include "all/json_report.hpp"

#include <net/if.h>
#include <sys/utsname.h>

#include <cstring>
#include <ctime>
#include <type_traits>

#include "all/json.hpp"
#include "report/block.hpp"
#include "report/line.hpp"
#include "style/style.hpp"

namespace ifpeer {

namespace {

// The array is written even when the listing failed, so an empty one has two meanings: no
// addresses, or a failure. Only the addresses_error member that writeAddressesError adds later in
// the same object tells them apart.
void writeAddresses(JsonWriter& json, const Result<std::vector<AddressRecord>>& addresses) {
    json.key("addresses");
    json.beginArray();
    if (addresses) {
        for (const AddressRecord& record : *addresses) {
            json.string(formatAddress(record));
        }
    }
    json.endArray();
}

// Last in its object, and only for a listing that failed.
void writeAddressesError(JsonWriter& json, const Result<std::vector<AddressRecord>>& addresses) {
    if (!addresses) {
        json.key("addresses_error");
        json.string(addresses.error());
    }
}

// IFF_UP is the administrative state, so an interface that is switched on but has no carrier still
// counts as up.
bool isUp(const LinkRecord& link) {
    return (link.flags & IFF_UP) != 0;
}

void writeInterface(JsonWriter& json, const JsonInterface& interface) {
    json.beginObject();
    json.key("index");
    json.integer(interface.link.index);
    // Interface names are bytes to the kernel and need not be UTF-8, hence name() and not
    // string(). A name of the bytes 61 ff gives a name member with U+FFFD for the second byte,
    // then name_hex with 61ff.
    json.name("name", interface.link.name);
    json.key("up");
    json.boolean(isUp(interface.link));
    writeAddresses(json, interface.addresses);
    writeAddressesError(json, interface.addresses);
    json.endObject();
}

void writePeer(JsonWriter& json, const JsonPeer& peer) {
    json.beginObject();
    json.name("namespace", peer.entry);
    json.name("name", peer.peer.name);
    json.key("index");
    json.integer(peer.peer.index);
    writeAddresses(json, peer.peerAddresses);
    json.key("interfaces");
    json.beginArray();
    // The array covers the whole list as gathered, so a consumer must expect the peer itself to
    // appear in it again.
    for (const JsonInterface& interface : peer.interfaces) {
        writeInterface(json, interface);
    }
    json.endArray();
    writeAddressesError(json, peer.peerAddresses);
    json.endObject();
}

void writeLink(JsonWriter& json, const JsonLink& facts) {
    const LinkRecord& link = facts.link;
    json.beginObject();
    json.key("index");
    json.integer(link.index);
    json.name("name", link.name);
    // A link without a kind gets null, not an empty string, so a consumer can tell it from a link
    // whose kind is known.
    if (link.kind.empty()) {
        json.key("kind");
        json.null();
    } else {
        json.name("kind", link.kind);
    }
    json.key("mac");
    if (link.hardwareAddress.empty()) {
        json.null();  // the report shows no address
    } else {
        json.string(formatHardwareAddr(link.hardwareAddress));
    }
    json.key("mtu");
    json.unsignedInteger(link.mtu);
    json.key("up");
    json.boolean(isUp(link));
    writeAddresses(json, facts.addresses);
    if (link.kind == "veth") {
        json.key("peer");
        // A null peer says only that none was gathered; the cause, where one was recorded, follows
        // in peer_error.
        if (facts.peer) {
            writePeer(json, *facts.peer);
        } else {
            json.null();
        }
    }
    writeAddressesError(json, facts.addresses);
    // Can stand beside a peer that is not null: the peer may have been gathered before the switch
    // back to the starting namespace failed.
    if (facts.peerError) {
        json.key("peer_error");
        json.string(*facts.peerError);
    }
    json.endObject();
}

// Signedness is decided at compile time from the member's own type, so pid_t and the 32-bit ids
// keep a minus sign while uid_t and inodes are written unsigned: uid 4294967295 appears as that
// number and not as -1.
template <typename Number>
void writeOptional(JsonWriter& json, std::string_view key, const std::optional<Number>& value) {
    json.key(key);
    if (!value) {
        json.null();
    } else if constexpr (std::is_signed_v<Number>) {
        json.integer(*value);
    } else {
        json.unsignedInteger(*value);
    }
}

void writeOptionalName(JsonWriter& json, std::string_view key,
                       const std::optional<std::string>& value) {
    if (value) {
        json.name(key, *value);
    } else {
        // The null goes under the plain key, and no _hex member follows it.
        json.key(key);
        json.null();
    }
}

void writeNamespace(JsonWriter& json, const JsonNamespace& entry) {
    json.beginObject();
    json.name("name", entry.name);
    json.key("source");
    json.string(entry.source == JsonNamespace::Source::named ? "named" : "process");
    json.key("inode");
    json.unsignedInteger(entry.inode);
    writeOptional(json, "nsid", entry.nsid);
    writeOptional(json, "pid", entry.pid);
    writeOptional(json, "owner_uid", entry.ownerUid);
    writeOptionalName(json, "cgroup", entry.cgroup);
    json.key("container");
    if (entry.container) {
        json.beginObject();
        json.name("runtime", entry.container->runtime);
        json.name("id", entry.container->id);
        json.endObject();
    } else {
        json.null();
    }
    writeOptionalName(json, "pod_uid", entry.podUid);
    json.endObject();
}

}  // namespace

std::optional<std::string> readHostname(ViewCalls& calls) {
    utsname system{};
    if (calls.systemName(&system) != 0) {
        return std::nullopt;
    }
    // The length is bounded by the array's size, so a name that fills the field without a
    // terminating zero is not read past its end.
    return std::string(system.nodename, ::strnlen(system.nodename, sizeof system.nodename));
}

std::optional<std::int64_t> readWallClock(ViewCalls& calls) {
    timespec now{};
    if (calls.wallClock(&now) != 0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(now.tv_sec);
}

std::string jsonDocument(const NodeFacts& facts) {
    JsonWriter json;
    json.beginObject();
    json.key("format");
    json.integer(1);
    writeOptionalName(json, "hostname", facts.hostname);
    json.key("time");
    // Two things lead to null here: the clock could not be read, or its seconds fall in a year
    // that formatUtcTime cannot write.
    if (const auto time = facts.time ? formatUtcTime(*facts.time) : std::nullopt) {
        json.string(*time);
    } else {
        json.null();
    }
    writeOptional(json, "namespace", facts.namespaceInode);

    json.key("links");
    json.beginArray();
    for (const JsonLink& link : facts.links) {
        writeLink(json, link);
    }
    json.endArray();

    json.key("namespaces");
    json.beginArray();
    for (const JsonNamespace& entry : facts.namespaces) {
        writeNamespace(json, entry);
    }
    json.endArray();

    json.key("errors");
    json.beginArray();
    for (const std::string& error : facts.errors) {
        json.string(error);
    }
    json.endArray();

    json.key("passed_over");
    json.beginObject();
    json.key("processes");
    json.unsignedInteger(facts.processesPassedOver);
    json.key("binds");
    json.unsignedInteger(facts.bindsPassedOver);
    json.endObject();
    json.key("owners_checked");
    json.boolean(facts.ownersChecked);

    json.endObject();
    // take() moves the text out, so the writer is finished here. The line feed joins the string
    // before it is returned, which lets printJsonDocument hand over document and line end
    // together.
    std::string document = json.take();
    document += '\n';
    return document;
}

void printJsonDocument(ReportCalls& calls, const NodeFacts& facts) {
    StandardOutput output(calls);
    writeOut(output, jsonDocument(facts));
}

}  // namespace ifpeer
