// ifpeer-all's JSON document from a node's facts: every member's name, place and value for a
// node of a few links and namespaces, then where each failure goes, and names that are not
// UTF-8. jq and Python read the same documents as the tests' strict parser.

#include "all/json_report.hpp"

#include <net/if.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_kernel.hpp"
#include "support/fleet_queries.hpp"
#include "support/json_parser.hpp"

namespace ifpeer::test {
namespace {

using namespace std::string_literals;
using Addresses = Result<std::vector<AddressRecord>>;

// nodeDocument spells both ids out in full instead of using these constants, so a change here
// needs the same change there and in the manual's example.
const std::string containerId = "3f4e5a6b7c8d9e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f7081";
const std::string podId = "0011223344556677889900aabbccddeeff00112233445566778899aabbccddee";

// linkIndex stays 0 whichever link the address is put under: the expected document places an
// address by the record that holds it and shows just the address and its prefix length.
AddressRecord address(std::array<std::uint8_t, 4> bytes, std::uint8_t prefixLength) {
    return {.linkIndex = 0, .address = bytes, .prefixLength = prefixLength};
}

// Builds a record with the defaults most links of the node share. An empty kind or hardwareAddress
// comes out as null in the document, as for lo. hardwareAddress holds raw bytes, not text, so a
// caller whose address has a zero byte must pass a literal with the s suffix. up decides the whole
// flags word: IFF_UP alone, or 0.
LinkRecord link(std::int32_t index, std::string name, std::string kind, bool up,
                std::string hardwareAddress = {}, std::uint32_t peerIndex = 0) {
    return {.index = index,
            .name = std::move(name),
            .hardwareAddress = std::move(hardwareAddress),
            .mtu = 1500,
            .flags = up ? static_cast<std::uint32_t>(IFF_UP) : 0U,
            .kind = std::move(kind),
            .peerIndex = peerIndex,
            .linkNetnsId = std::nullopt};
}

// A node with a loopback, a NIC, a bridge, a veth whose peer is in a pod's namespace, and a veth
// whose peer was not found; a pod's namespace named by its CNI plugin, a Docker container's, and
// a user's namespace of no container.
NodeFacts node() {
    NodeFacts facts;
    facts.hostname = "node-1";
    // 1798000000 is 20810 whole days and 16000 seconds after the epoch, which is 2026-12-23 at
    // 04:26:40 UTC, the time nodeDocument expects.
    facts.time = 1'798'000'000;
    facts.namespaceInode = 4'026'531'840;

    // The one link whose MTU differs from the 1500 that link() sets, so the document cannot pass
    // with a fixed value.
    LinkRecord lo = link(1, "lo", "", true);
    lo.mtu = 65'536;
    facts.links.push_back({.link = lo,
                           .addresses = Addresses{{address({127, 0, 0, 1}, 8)}},
                           .peer = std::nullopt,
                           .peerError = std::nullopt});
    // The third byte of this address is zero. Without the s suffix the string would end after
    // 52:54, and the document could not say 52:54:00:12:34:ab. The two IPv4 addresses also show
    // that a link lists all it has, in the order given.
    facts.links.push_back(
        {.link = link(2, "eth0", "", true, "\x52\x54\x00\x12\x34\xab"s),
         .addresses = Addresses{{address({192, 0, 2, 10}, 24), address({198, 51, 100, 7}, 25)}},
         .peer = std::nullopt,
         .peerError = std::nullopt});
    // Addresses{} is a successful read that found nothing: the document gives an empty array and
    // no addresses_error. A failed read gives the same empty array with the error beside it, as
    // the LinkAddresses case shows.
    facts.links.push_back({.link = link(3, "br0", "bridge", false, "\x02\x00\x00\x00\x00\x03"s),
                           .addresses = Addresses{},
                           .peer = std::nullopt,
                           .peerError = std::nullopt});

    // entry has the same text as the name of the first namespace below. That equality is what the
    // fleet recipes join on, so the two must be changed together. The peer's record and veth1a2b
    // point at each other: index 2 with peerIndex 4 here, index 4 with peerIndex 2 there.
    JsonPeer peer{.entry = "cni-0f5e8c1a-2b3c-4d5e-8f70-8192a3b4c5d6",
                  .peer = link(2, "eth0", "veth", true, "\x0a\x58\x0a\xf4\x00\x05"s, 4),
                  .peerAddresses = Addresses{{address({203, 0, 113, 5}, 24)}},
                  .interfaces = {}};
    peer.interfaces.push_back({.link = link(1, "lo", "", false), .addresses = Addresses{}});
    // The interface list covers the peer's whole namespace, so eth0 appears in the document twice:
    // as the peer itself and again among the interfaces. The record is a copy, so later changes to
    // peer.peer do not reach it.
    peer.interfaces.push_back(
        {.link = peer.peer, .addresses = Addresses{{address({203, 0, 113, 5}, 24)}}});
    // Moves peer into the link, so both interfaces have to be added before this.
    facts.links.push_back({.link = link(4, "veth1a2b", "veth", true, "\xee\xee\xee\xee\xee\xee", 2),
                           .addresses = Addresses{},
                           .peer = std::move(peer),
                           .peerError = std::nullopt});
    // A veth without a peer still gets a peer member, with the value null. Links of other kinds,
    // such as lo and br0, get no peer member at all.
    facts.links.push_back({.link = link(5, "veth9", "veth", false, "\xee\xee\xee\xee\xee\x09", 3),
                           .addresses = Addresses{},
                           .peer = std::nullopt,
                           .peerError = std::nullopt});

    // The cgroup path writes the pod's UID with underscores, while podUid has it with dashes. Both
    // are given by hand here, as jsonDocument is handed finished facts; the test shows that each
    // is written out as it stands.
    facts.namespaces.push_back(
        {.name = "cni-0f5e8c1a-2b3c-4d5e-8f70-8192a3b4c5d6",
         .source = JsonNamespace::Source::named,
         .inode = 4'026'532'200,
         .nsid = 0,
         .pid = 812,
         .ownerUid = 0,
         .cgroup = "/kubepods.slice/kubepods-besteffort.slice/"
                   "kubepods-besteffort-pod6b1c9d2e_4f3a_4b5c_9d8e_7f6a5b4c3d2e.slice/"
                   "cri-containerd-" +
                   podId + ".scope",
         .container = JsonContainer{.runtime = "containerd", .id = podId},
         .podUid = "6b1c9d2e-4f3a-4b5c-9d8e-7f6a5b4c3d2e"});
    // A container outside a pod: container is filled and podUid is not, so the document has an
    // object for the one and null for the other.
    facts.namespaces.push_back({.name = "docker-3f4e5a6b7c8d",
                                .source = JsonNamespace::Source::process,
                                .inode = 4'026'532'301,
                                .nsid = 1,
                                .pid = 1200,
                                .ownerUid = 0,
                                .cgroup = "/system.slice/docker-" + containerId + ".scope",
                                .container = JsonContainer{.runtime = "docker", .id = containerId},
                                .podUid = std::nullopt});
    // Leaves every optional fact but pid and ownerUid unset, so nsid, cgroup, container and
    // pod_uid are each expected as null and not left out.
    facts.namespaces.push_back({.name = "user-1000-pid-4242",
                                .source = JsonNamespace::Source::process,
                                .inode = 4'026'532'777,
                                .nsid = std::nullopt,
                                .pid = 4242,
                                .ownerUid = 1000,
                                .cgroup = std::nullopt,
                                .container = std::nullopt,
                                .podUid = std::nullopt});
    return facts;
}

// The document of node(), member by member.
const std::string nodeDocument =
    R"({"format":1,"hostname":"node-1","time":"2026-12-23T04:26:40Z","namespace":4026531840,)"
    R"("links":[)"
    R"({"index":1,"name":"lo","kind":null,"mac":null,"mtu":65536,"up":true,)"
    R"("addresses":["127.0.0.1/8"]},)"
    R"({"index":2,"name":"eth0","kind":null,"mac":"52:54:00:12:34:ab","mtu":1500,"up":true,)"
    R"("addresses":["192.0.2.10/24","198.51.100.7/25"]},)"
    R"({"index":3,"name":"br0","kind":"bridge","mac":"02:00:00:00:00:03","mtu":1500,)"
    R"("up":false,"addresses":[]},)"
    R"({"index":4,"name":"veth1a2b","kind":"veth","mac":"ee:ee:ee:ee:ee:ee","mtu":1500,)"
    R"("up":true,"addresses":[],)"
    R"("peer":{"namespace":"cni-0f5e8c1a-2b3c-4d5e-8f70-8192a3b4c5d6","name":"eth0","index":2,)"
    R"("addresses":["203.0.113.5/24"],"interfaces":[)"
    R"({"index":1,"name":"lo","up":false,"addresses":[]},)"
    R"({"index":2,"name":"eth0","up":true,"addresses":["203.0.113.5/24"]}]}},)"
    R"({"index":5,"name":"veth9","kind":"veth","mac":"ee:ee:ee:ee:ee:09","mtu":1500,)"
    R"("up":false,"addresses":[],"peer":null}],)"
    R"("namespaces":[)"
    R"({"name":"cni-0f5e8c1a-2b3c-4d5e-8f70-8192a3b4c5d6","source":"named","inode":4026532200,)"
    R"("nsid":0,"pid":812,"owner_uid":0,)"
    R"("cgroup":"/kubepods.slice/kubepods-besteffort.slice/)"
    R"(kubepods-besteffort-pod6b1c9d2e_4f3a_4b5c_9d8e_7f6a5b4c3d2e.slice/)"
    R"(cri-containerd-0011223344556677889900aabbccddeeff00112233445566778899aabbccddee.scope",)"
    R"("container":{"runtime":"containerd",)"
    R"("id":"0011223344556677889900aabbccddeeff00112233445566778899aabbccddee"},)"
    R"("pod_uid":"6b1c9d2e-4f3a-4b5c-9d8e-7f6a5b4c3d2e"},)"
    R"({"name":"docker-3f4e5a6b7c8d","source":"process","inode":4026532301,"nsid":1,)"
    R"("pid":1200,"owner_uid":0,)"
    R"("cgroup":"/system.slice/)"
    R"(docker-3f4e5a6b7c8d9e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f7081.scope",)"
    R"("container":{"runtime":"docker",)"
    R"("id":"3f4e5a6b7c8d9e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f7081"},)"
    R"("pod_uid":null},)"
    R"({"name":"user-1000-pid-4242","source":"process","inode":4026532777,"nsid":null,)"
    R"("pid":4242,"owner_uid":1000,"cgroup":null,"container":null,"pod_uid":null}],)"
    R"("errors":[],"passed_over":{"processes":0,"binds":0},"owners_checked":true})"
    "\n";

// The first check compares byte for byte, so it holds member order, spacing and the final newline
// as well as the values. The second guards the expectation itself: a slip in the hand-written text
// that made it invalid JSON would fail here.
TEST(JsonDocument, SaysEachFactOfTheNodeInItsPlace) {
    EXPECT_EQ(jsonDocument(node()), nodeDocument);
    EXPECT_TRUE(parseJson(nodeDocument));
}

// Gives the tests below a document they can look into, after checking that its one newline is its
// last byte. The checks are EXPECT and not ASSERT because ASSERT returns without a value, which a
// function that returns a JsonValue cannot do. When parsing fails, an empty JsonValue is returned
// and the failure is already recorded.
JsonValue parsed(const NodeFacts& facts) {
    const std::string text = jsonDocument(facts);
    EXPECT_TRUE(text.ends_with("}\n")) << text;
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line: " << text;
    auto document = parseJson(text);
    EXPECT_TRUE(document) << document.error() << "\n" << text;
    return document.value_or(JsonValue{});
}

// Joins the keys in document order, such as "runtime,id,id_hex". Comparing this one string shows
// at once that no member is missing, extra or out of place.
std::string keysOf(const JsonValue& object) {
    std::string keys;
    for (const std::string& key : object.keys) {
        keys += (keys.empty() ? "" : ",") + key;
    }
    return keys;
}

// index is the position in the array, from 0, not the link's own index member: linkAt(document, 3)
// is veth1a2b, whose index is 4. A position past the end throws. The result refers into document,
// which must outlive it.
const JsonValue& linkAt(const JsonValue& document, std::size_t index) {
    return document["links"].items.at(index);
}

// One failure: change puts it into a fresh copy of node(), and check looks for its traces in the
// parsed document.
struct FailureCase {
    const char* what;
    std::function<void(NodeFacts&)> change;
    std::function<void(const JsonValue&)> check;
};

// The members a link or a peer has when nothing fails, in document order. The cases append what a
// failure adds, so a new member in the product has to be added here too.
const std::string linkKeys = "index,name,kind,mac,mtu,up,addresses";
const std::string peerKeys = "namespace,name,index,addresses,interfaces";

// Positions in links follow node(): 1 is eth0, 3 is veth1a2b with its peer, and 4 is veth9 without
// one. ClockPastTheFormat sets 253402300800, the first second of the year 10000, which no longer
// fits a four-digit year; the document is to say null instead.
const std::vector<FailureCase> failureCases = {
    {"LinkAddresses",
     [](NodeFacts& facts) { facts.links[1].addresses = failure("dump of addresses: timed out"); },
     [](const JsonValue& document) {
         const JsonValue& eth0 = linkAt(document, 1);
         // The addresses member stays, as an empty array, so a reader can go through it without
         // first asking whether the read failed.
         EXPECT_EQ(keysOf(eth0), linkKeys + ",addresses_error");
         EXPECT_TRUE(eth0["addresses"].items.empty());
         EXPECT_EQ(eth0["addresses_error"].text, "dump of addresses: timed out");
     }},
    {"VethAddresses",
     [](NodeFacts& facts) { facts.links[3].addresses = failure("no buffer space available"); },
     [](const JsonValue& document) {
         // For a veth the error comes after peer, although it concerns the link's own addresses;
         // the order is part of what is compared.
         EXPECT_EQ(keysOf(linkAt(document, 3)), linkKeys + ",peer,addresses_error");
     }},
    {"PeerAddresses",
     [](NodeFacts& facts) { facts.links[3].peer.value().peerAddresses = failure("interrupted"); },
     [](const JsonValue& document) {
         const JsonValue& peer = linkAt(document, 3)["peer"];
         // The error belongs to the peer object and not to the link that holds it, where it would
         // read as a failure of veth1a2b's own addresses.
         EXPECT_EQ(keysOf(peer), peerKeys + ",addresses_error");
         EXPECT_TRUE(peer["addresses"].items.empty());
         EXPECT_EQ(peer["addresses_error"].text, "interrupted");
     }},
    {"InterfaceAddresses",
     [](NodeFacts& facts) {
         facts.links[3].peer.value().interfaces[1].addresses = failure("timed out");
     },
     [](const JsonValue& document) {
         const JsonValue& eth0 = linkAt(document, 3)["peer"]["interfaces"].items.at(1);
         EXPECT_EQ(keysOf(eth0), "index,name,up,addresses,addresses_error");
         EXPECT_EQ(eth0["addresses_error"].text, "timed out");
         // lo, in the same list, must have no error member: one interface's failure says nothing
         // of the others.
         EXPECT_EQ(keysOf(linkAt(document, 3)["peer"]["interfaces"].items.at(0)),
                   "index,name,up,addresses");
     }},
    // The peer was found and shown; the switch home failed after it.
    {"SwitchBack",
     [](NodeFacts& facts) {
         facts.links[3].peerError =
             "Error returning to the starting namespace: operation not permitted";
     },
     [](const JsonValue& document) {
         const JsonValue& veth = linkAt(document, 3);
         EXPECT_EQ(keysOf(veth), linkKeys + ",peer,peer_error");
         // peer_error does not mean that the peer is unknown. Here both are present, and the peer
         // found must not be dropped because of the error.
         EXPECT_EQ(veth["peer"]["name"].text, "eth0");
         EXPECT_EQ(veth["peer_error"].text,
                   "Error returning to the starting namespace: operation not permitted");
     }},
    {"DirectoryScan",
     [](NodeFacts& facts) { facts.links[4].peerError = "Could not scan netns dir"; },
     [](const JsonValue& document) {
         const JsonValue& veth = linkAt(document, 4);
         EXPECT_EQ(keysOf(veth), linkKeys + ",peer,peer_error");
         // Together with peer_error, a null peer tells a search that failed from one that found
         // nothing, where peer_error is absent.
         EXPECT_TRUE(veth["peer"].isNull());
     }},
    {"StartingNamespace",
     [](NodeFacts& facts) {
         // Without a starting namespace there are no links to read, so the error has no link to
         // sit beside and goes into the document's errors array.
         facts.namespaceInode = std::nullopt;
         facts.links.clear();
         facts.errors = {"Error getting current namespace: too many open files"};
     },
     [](const JsonValue& document) {
         EXPECT_TRUE(document["namespace"].isNull());
         EXPECT_TRUE(document["links"].items.empty());
         // ASSERT because the next line indexes items without a range check. It leaves just this
         // lambda, not the test.
         ASSERT_EQ(document["errors"].items.size(), 1U);
         EXPECT_EQ(document["errors"].items[0].text,
                   "Error getting current namespace: too many open files");
     }},
    {"HostnameAndClock",
     [](NodeFacts& facts) {
         facts.hostname = std::nullopt;
         facts.time = std::nullopt;
     },
     [](const JsonValue& document) {
         // That the two members are still present, and not dropped, is shown by the comparison of
         // top-level keys in GoesWhereItBelongs.
         EXPECT_TRUE(document["hostname"].isNull());
         EXPECT_TRUE(document["time"].isNull());
     }},
    {"ClockPastTheFormat", [](NodeFacts& facts) { facts.time = 253'402'300'800; },
     [](const JsonValue& document) { EXPECT_TRUE(document["time"].isNull()); }},
    {"PassedOver",
     [](NodeFacts& facts) {
         // The two counts differ from each other and from the 0 that node() leaves, so swapped or
         // unset members would show.
         facts.processesPassedOver = 3;
         facts.bindsPassedOver = 1;
     },
     [](const JsonValue& document) {
         EXPECT_EQ(keysOf(document["passed_over"]), "processes,binds");
         EXPECT_EQ(document["passed_over"]["processes"].integer(), 3);
         EXPECT_EQ(document["passed_over"]["binds"].integer(), 1);
     }},
    {"OwnersNotChecked", [](NodeFacts& facts) { facts.ownersChecked = false; },
     [](const JsonValue& document) {
         // The type is checked as well, so that the member must be written as a JSON boolean and
         // not as null or a number.
         EXPECT_EQ(document["owners_checked"].type, JsonValue::Type::boolean);
         EXPECT_FALSE(document["owners_checked"].boolean);
     }},
};

std::string failureName(const testing::TestParamInfo<FailureCase>& info) {
    return info.param.what;
}

class JsonDocumentFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(JsonDocumentFailure, GoesWhereItBelongs) {
    // Each case changes its own copy, so no failure carries over into the next case.
    NodeFacts facts = node();
    GetParam().change(facts);
    const JsonValue document = parsed(facts);
    // The top-level members are the same in every case: a failure changes values or adds members
    // further down, and a consumer can rely on these nine.
    EXPECT_EQ(keysOf(document),
              "format,hostname,time,namespace,links,namespaces,errors,passed_over,owners_checked");
    GetParam().check(document);
}

INSTANTIATE_TEST_SUITE_P(Table, JsonDocumentFailure, testing::ValuesIn(failureCases), failureName);

// Every name the system gives that is not UTF-8 keeps its bytes in a _hex member beside it.
NodeFacts nodeWithNamesNoUtf8() {
    NodeFacts facts = node();
    facts.hostname = "node-\xff";
    // The bytes c0 af are an overlong form of a slash, which is not valid UTF-8.
    facts.links[3].link.name = "veth\xc0\xaf";
    facts.links[2].link.kind = "br\xfe";
    // Binds by reference, so the changes reach facts; with a plain auto they would go to a copy
    // and be lost.
    if (auto& peer = facts.links[3].peer) {
        // Two kinds of byte in one name: the escape character 1b is valid UTF-8 and has to
        // survive, while ed a0 80, an encoded surrogate, is not.
        peer->entry = "machine-\x1b[31m\xed\xa0\x80";
        peer->peer.name = "eth\x80";
        // Just the first interface is changed. The second keeps the name eth0, even though the
        // peer's own record was renamed above, and so must come out without a name_hex.
        peer->interfaces[0].link.name = "lo\xe2\x82";
    }
    // The second namespace gets a bad byte in each of its names; the first is left as it was for
    // comparison.
    facts.namespaces[1].name = "machine-\xf8";
    facts.namespaces[1].cgroup = "/machine.slice/machine-\xf8.scope";
    facts.namespaces[1].container = JsonContainer{.runtime = "machine", .id = "\xf8"};
    facts.namespaces[1].podUid = "\xf5";
    return facts;
}

TEST(JsonDocument, NamesThatAreNoUtf8KeepTheirBytesBesideThem) {
    const JsonValue document = parsed(nodeWithNamesNoUtf8());
    // The hex covers the whole name and not just the bad byte: 6e6f64652d is "node-", then ff.
    EXPECT_EQ(document["hostname_hex"].text, "6e6f64652dff");
    EXPECT_EQ(keysOf(document),
              "format,hostname,hostname_hex,time,namespace,links,namespaces,"
              "errors,passed_over,owners_checked");

    const JsonValue& veth = linkAt(document, 3);
    EXPECT_EQ(keysOf(linkAt(document, 2)), "index,name,kind,kind_hex,mac,mtu,up,addresses");
    EXPECT_EQ(linkAt(document, 2)["kind_hex"].text, "6272fe");
    EXPECT_EQ(keysOf(veth), "index,name,name_hex,kind,mac,mtu,up,addresses,peer");
    // Each of the two bad bytes becomes its own U+FFFD, whose UTF-8 is ef bf bd. Different names
    // can therefore look alike here, and name_hex is what tells them apart.
    EXPECT_EQ(veth["name"].text, "veth\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(veth["name_hex"].text, "76657468c0af");
    const JsonValue& peer = veth["peer"];
    EXPECT_EQ(keysOf(peer), "namespace,namespace_hex,name,name_hex,index,addresses,interfaces");
    // The escape character comes back as it was, so it was written as a JSON escape: the strict
    // parser refuses a raw control byte in a string. The three bytes of the surrogate become three
    // U+FFFD.
    EXPECT_EQ(peer["namespace"].text, "machine-\x1b[31m\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(peer["namespace_hex"].text, "6d616368696e652d1b5b33316deda080");
    EXPECT_EQ(peer["name_hex"].text, "65746880");
    EXPECT_EQ(keysOf(peer["interfaces"].items.at(0)), "index,name,name_hex,up,addresses");
    EXPECT_EQ(peer["interfaces"].items.at(0)["name_hex"].text, "6c6fe282");
    EXPECT_EQ(keysOf(peer["interfaces"].items.at(1)), "index,name,up,addresses");

    const JsonValue& machine = document["namespaces"].items.at(1);
    // A _hex member comes directly after the member it belongs to and exists just for values that
    // need it: source, which is not a name from the system, has none.
    EXPECT_EQ(keysOf(machine),
              "name,name_hex,source,inode,nsid,pid,owner_uid,cgroup,cgroup_hex,"
              "container,pod_uid,pod_uid_hex");
    EXPECT_EQ(machine["name_hex"].text, "6d616368696e652df8");
    EXPECT_EQ(machine["cgroup_hex"].text,
              "2f6d616368696e652e736c6963652f6d616368696e652df82e73636f7065");
    EXPECT_EQ(keysOf(machine["container"]), "runtime,id,id_hex");
    EXPECT_EQ(machine["container"]["id_hex"].text, "f8");
    // The untouched namespace has no _hex member, so its absence can be read as "the text is
    // exact".
    EXPECT_EQ(keysOf(document["namespaces"].items.at(0)),
              "name,source,inode,nsid,pid,owner_uid,cgroup,container,pod_uid");
}

// The output of command, run by sh with input on its standard input; nullopt when it fails.
std::optional<std::string> filtered(const std::string& command, const std::string& input) {
    // popen gives one direction, so the input travels inside the script as a here-document. The
    // quotes around the delimiter keep sh from expanding dollars, backquotes and backslashes in
    // it. input must end in a newline, as jsonDocument's text does, or the closing delimiter would
    // not stand on a line of its own.
    const std::string script = command + " <<'END_OF_DOCUMENT'\n" + input + "END_OF_DOCUMENT\n";
    FILE* pipe = ::popen(script.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string output;
    std::array<char, 4096> buffer{};
    // fread gives 0 at the end of the output, which ends the loop. Reading to the end before
    // pclose keeps the command from writing into a closed pipe.
    while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
        output.append(buffer.data(), n);
    }
    // The shell's status is that of command, so output from a command that then failed is
    // discarded.
    return ::pclose(pipe) == 0 ? std::optional(output) : std::nullopt;
}

// Deep comparison of two parsed documents. keys are compared as lists, so members in another order
// count as a difference, and a reader has to keep the order it was given. The cheap checks come
// first; the loop then runs over items of equal number.
bool sameValue(const JsonValue& a, const JsonValue& b) {
    if (a.type != b.type || a.boolean != b.boolean || a.keys != b.keys ||
        a.items.size() != b.items.size()) {
        return false;
    }
    // Numbers are compared by value, since a reader may write them in its own notation; everything
    // else goes by its decoded text, so the choice between an escape and raw UTF-8 makes no
    // difference.
    if (a.type == JsonValue::Type::number ? a.integer() != b.integer() : a.text != b.text) {
        return false;
    }
    for (std::size_t i = 0; i < a.items.size(); ++i) {
        if (!sameValue(a.items[i], b.items[i])) {
            return false;
        }
    }
    return true;
}

// jq and Python's json read the documents, and say the same of them as the strict parser.
TEST(JsonDocument, JqAndPythonReadIt) {
    // Either tool missing skips the whole test, before any document is made.
    for (const char* tool : {"jq", "python3"}) {
        if (std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) != 0) {
            GTEST_SKIP() << tool << " is not installed (Debian package " << tool << ")";
        }
    }
    // The Python program stands in single quotes for sh, so it must contain none itself.
    // PYTHONIOENCODING fixes its input and output to UTF-8 whatever the locale, which matters as
    // ensure_ascii=False makes it write characters beyond ASCII raw.
    const std::vector<std::pair<std::string, std::string>> readers = {
        {"jq", "jq -c ."},
        {"Python",
         "PYTHONIOENCODING=utf-8 python3 -c 'import json, sys; "
         "json.dump(json.load(sys.stdin), sys.stdout, ensure_ascii=False)'"},
    };
    for (const NodeFacts& facts : {node(), nodeWithNamesNoUtf8()}) {
        const std::string document = jsonDocument(facts);
        const auto ours = parseJson(document);
        ASSERT_TRUE(ours) << ours.error();
        for (const auto& [reader, command] : readers) {
            const auto output = filtered(command, document);
            ASSERT_TRUE(output) << reader << " did not read " << document;
            // What the tool wrote goes through the strict parser too, so both sides are compared
            // in the same form.
            const auto theirs = parseJson(*output);
            ASSERT_TRUE(theirs) << theirs.error() << " in what " << reader << " wrote: " << *output;
            EXPECT_TRUE(sameValue(*ours, *theirs))
                << reader << " read " << document << "\nas " << *output;
        }
    }
}

// The manual page's text with its escapes undone, as a reader copies it.
std::string manualText() {
    // A page that cannot be opened gives an empty text, which the callers' searches then report as
    // a failure.
    std::ifstream file(IFPEER_SOURCE_DIR "/man/ifpeer-all.8");
    std::stringstream text;
    text << file.rdbuf();
    std::string page = text.str();
    const std::vector<std::pair<std::string, std::string>> escapes = {
        {"\\(aq", "'"}, {"\\(dq", "\""}, {"\\-", "-"}, {"\\&", ""}, {"\\e", "\\"}};
    std::string plain;
    // One pass from left to right, so text that came from an escape is not looked at again. The
    // five characters of \e\-x give \-x, then no further change: \e becomes a backslash, \- a
    // dash, and x is copied. Replacing one escape after another over the whole page could undo
    // such a result twice.
    for (std::size_t at = 0; at < page.size();) {
        bool undone = false;
        for (const auto& [escape, character] : escapes) {
            if (page.compare(at, escape.size(), escape) == 0) {
                plain += character;
                at += escape.size();
                undone = true;
                break;
            }
        }
        if (!undone) {
            plain += page[at++];
        }
    }
    return plain;
}

// The manual's example is the document of node(), member for member.
TEST(JsonDocument, IsTheManualsExample) {
    const std::string page = manualText();
    const std::size_t section = page.find(".SS Example\n");
    ASSERT_NE(section, std::string::npos);
    const std::size_t from = page.find(".EX\n", section);
    // If .EX is missing, from is npos and this search finds nothing either, so the one check on to
    // covers both markers.
    const std::size_t to = page.find("\n.EE\n", from);
    ASSERT_NE(to, std::string::npos);
    // The 4 is the length of ".EX" and its newline; the newline before .EE is left out as well.
    // Since values are compared and not text, the manual may break the example's lines where it
    // likes.
    const auto example = parseJson(page.substr(from + 4, to - from - 4));
    ASSERT_TRUE(example) << example.error();
    const auto document = parseJson(jsonDocument(node()));
    ASSERT_TRUE(document);
    EXPECT_TRUE(sameValue(*example, *document)) << page.substr(from, to - from);
}

// The manual's fleet recipes: three nodes' documents merged into one keyed by node, then a pod's
// veths, a container's, and those whose peer was not found.
const std::string mergeProgram = "map({(.hostname): .}) | add";
// $names is collected per node, so a namespace of the same name on another node does not match.
// The test for null keeps out both veths whose peer was not found and links without a peer member,
// which jq reads as null. The last literal has its own delimiter, jq, because its text ends in a
// parenthesis and a quote, which would close a plain raw string.
const std::string podProgram =
    "to_entries[] | .key as $node | .value\n"
    "    | [.namespaces[] | select(.pod_uid == $uid) | .name] as $names\n"
    "    | .links[] | select(.peer != null and (.peer.namespace | IN($names[])))\n"
    R"jq(    | "\($node) \(.name) \(.peer.namespace) \(.peer.name)")jq";
// Takes the start of an id, so the 12 digits in a namespace's name are enough. container may be
// null, as for user-1000-pid-4242; the fallback to an empty string is needed there because
// startswith fails on anything but a string.
const std::string containerProgram =
    "to_entries[] | .key as $node | .value\n"
    R"jq(    | [.namespaces[] | select((.container.id // "") | startswith($id)) | .name] as $names)jq"
    "\n"
    "    | .links[] | select(.peer != null and (.peer.namespace | IN($names[])))\n"
    R"jq(    | "\($node) \(.name) \(.peer.namespace) \(.peer.name)")jq";
// The test of kind is needed: lo, eth0 and br0 have no peer member, so .peer == null holds for
// them too.
const std::string lostProgram =
    "to_entries[] | .key as $node\n"
    R"jq(    | .value.links[] | select(.kind == "veth" and .peer == null))jq"
    "\n"
    R"jq(    | "\($node) \(.name)")jq";

TEST(FleetRecipes, AreTheManuals) {
    const std::string page = manualText();
    for (const std::string& program : {mergeProgram, podProgram, containerProgram, lostProgram}) {
        // The programs are searched for with the single quotes a shell needs around them and with
        // their line breaks and indentation, so a reflowed recipe in the manual fails here.
        EXPECT_NE(page.find("'" + program + "'"), std::string::npos) << program;
    }
}

// README shows the manual's recipes for a pod and a container, and the fleet test's jq lines,
// word for word.
TEST(FleetRecipes, AreReadmes) {
    std::ifstream file(IFPEER_SOURCE_DIR "/README.md");
    std::stringstream text;
    text << file.rdbuf();
    const std::string readme = text.str();
    for (const std::string& program : {podProgram, containerProgram}) {
        EXPECT_NE(readme.find("'" + program + "' fleet.json\n"), std::string::npos) << program;
    }
    // The newlines at both ends pin a whole line, including the four spaces before done, so an
    // altered or extended line does not pass.
    EXPECT_NE(readme.find("\n    done | " + mergeDocuments + " > fleet.json\n"), std::string::npos);
    for (const std::string& line : {vethsWithoutPeer, vethsOfNamespace, processNamespaces}) {
        EXPECT_NE(readme.find("\n" + line + "\n"), std::string::npos) << line;
    }
}

TEST(FleetRecipes, FindEachNodesVeths) {
    if (std::system("command -v jq >/dev/null") != 0) {
        GTEST_SKIP() << "jq is not installed (Debian package jq)";
    }
    // node-1: the pod's veth and a lost one. node-2: another pod, and the lost veth's peer found
    // in the Docker container. node-3: the first pod's namespace, its veth's peer not found.
    NodeFacts one = node();
    NodeFacts two = node();
    two.hostname = "node-2";
    // node-2 keeps the namespace name and the veth of node-1 but belongs to another pod, so a
    // query that matched by name across nodes would wrongly list it.
    two.namespaces[0].podUid = "00000000-1111-2222-3333-444444444444";
    // entry repeats the name of the Docker namespace in node(), which is how the container query
    // finds this veth. Its peerIndex 5 is veth9's index.
    two.links[4].peer = JsonPeer{.entry = "docker-3f4e5a6b7c8d",
                                 .peer = link(7, "eth0", "veth", true, {}, 5),
                                 .peerAddresses = Addresses{},
                                 .interfaces = {}};
    NodeFacts three = node();
    three.hostname = "node-3";
    // The pod's namespace is still listed on node-3, so the pod query finds its name there but no
    // veth that leads to it.
    three.links[3].peer = std::nullopt;
    const std::string documents = jsonDocument(one) + jsonDocument(two) + jsonDocument(three);

    // -s gathers the three documents, one per line, into an array; the program then makes one
    // object of them, keyed by hostname. Two nodes of the same name would leave just the later
    // one.
    const auto merged = filtered("jq -s '" + mergeProgram + "'", documents);
    ASSERT_TRUE(merged);
    const auto fleet = parseJson(*merged);
    ASSERT_TRUE(fleet) << fleet.error();
    EXPECT_EQ(fleet->keys, (std::vector<std::string>{"node-1", "node-2", "node-3"}));
    for (const auto& [name, facts] :
         {std::pair{"node-1", &one}, {"node-2", &two}, {"node-3", &three}}) {
        // Merging must leave each document as it was, so each is looked up by its node and
        // compared with a fresh one.
        EXPECT_TRUE(sameValue((*fleet)[name], *parseJson(jsonDocument(*facts)))) << name;
    }

    EXPECT_EQ(filtered("jq -r --arg uid 6b1c9d2e-4f3a-4b5c-9d8e-7f6a5b4c3d2e '" + podProgram + "'",
                       *merged),
              "node-1 veth1a2b cni-0f5e8c1a-2b3c-4d5e-8f70-8192a3b4c5d6 eth0\n");
    EXPECT_EQ(filtered("jq -r --arg id 3f4e5a6b7c8d '" + containerProgram + "'", *merged),
              "node-2 veth9 docker-3f4e5a6b7c8d eth0\n");
    // node-2 is absent because its veth9 has a peer here. node-3 has two lines: its own veth9 and
    // the pod's veth, in the order of its links.
    EXPECT_EQ(filtered("jq -r '" + lostProgram + "'", *merged),
              "node-1 veth9\nnode-3 veth1a2b\nnode-3 veth9\n");
}

// The document goes to standard output whole and plain, whatever the terminal and the colour
// variables say, through a pipe that takes a little at a time.
TEST(JsonDocument, IsPrintedWholeAndPlain) {
    FakeKernel kernel;
    kernel.terminal = true;
    // Both variables ask for colour and the terminal is on, so plain output here means that none
    // of them is heeded for JSON.
    kernel.environment = {{"FORCE_COLOR", "3"}, {"CLICOLOR_FORCE", "1"}};
    // The document is longer than 1000 bytes, so it takes several writes, each going on where the
    // last one stopped. The interrupted write set up next has to be repeated: bytes lost or sent
    // twice would make the output differ from nodeDocument.
    kernel.writeLimit = 1000;
    kernel.failWrite(R"({"format":1)", EINTR);
    printJsonDocument(kernel, node());
    kernel.endRun();
    EXPECT_EQ(kernel.output(), nodeDocument);
    // Plain is not a choice made after looking at the terminal: it is not even asked.
    EXPECT_EQ(kernel.count(Call::terminalAttributes), 0U);
    EXPECT_TRUE(kernel.problems().empty()) << testing::PrintToString(kernel.problems());
}

// The node's name and the wall clock come from the seam; a call that fails gives null, and the
// fake's clock moves with the run's.
TEST(NodeIdentity, IsReadThroughTheSeam) {
    FakeKernel kernel;
    // At full length, a copy that dropped the last character would show.
    kernel.hostname = std::string(64, 'n');  // the longest a node name can be
    kernel.wallClockSeconds = 1'798'000'000;
    EXPECT_EQ(readHostname(kernel), std::string(64, 'n'));
    EXPECT_EQ(readWallClock(kernel), 1'798'000'000);
    kernel.endRun();
    EXPECT_TRUE(kernel.problems().empty()) << testing::PrintToString(kernel.problems());
}

TEST(NodeIdentity, FailedCallsGiveNothing) {
    FakeKernel kernel;
    // Both faults are set before either call, so this also shows that each one reaches its own
    // call.
    kernel.failHostname(EFAULT).failWallClock(EINVAL);
    EXPECT_EQ(readHostname(kernel), std::nullopt);
    EXPECT_EQ(readWallClock(kernel), std::nullopt);
    // Each fault hit once: the next calls succeed.
    EXPECT_EQ(readHostname(kernel), "node-1");
    // Just success is checked, as this test sets no time for the fake's clock.
    EXPECT_TRUE(readWallClock(kernel));
    kernel.endRun();
    EXPECT_TRUE(kernel.problems().empty()) << testing::PrintToString(kernel.problems());
}

TEST(NodeIdentity, AFaultThatNeverHitsIsAProblem) {
    FakeKernel kernel;
    // Neither call is made in this test, so both faults are left over when the run ends. This is
    // what gives the empty problems() of the tests above its meaning: a fault set there was really
    // met by the code under test.
    kernel.failHostname(EFAULT).failWallClock(EINVAL);
    kernel.endRun();
    EXPECT_EQ(kernel.problems(),
              (std::vector<std::string>{"a fault never hit: uname",
                                        "a fault never hit: read of the wall clock"}));
}

}  // namespace
}  // namespace ifpeer::test
