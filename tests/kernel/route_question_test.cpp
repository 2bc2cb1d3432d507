// routeQuestion on the fake kernel, with the namespace-id question: a request answered by one
// reply on a socket that serves several, with a dump's reply checks and time limits.

#include <linux/net_namespace.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "kernel/error_text.hpp"
#include "kernel/namespace_ids.hpp"
#include "kernel/namespaces.hpp"
#include "kernel/netlink.hpp"
#include "support/fake_kernel.hpp"
#include "support/netlink_messages.hpp"

namespace ifpeer::test {
namespace {

// Runs the namespace-id question against a scripted kernel and compares the outcome as text. For
// each table row, a fault changes a FakeKernel that would otherwise answer 7 for "blue", then
// askNamespaceId() runs on an open RouteSocket and describe() flattens its result to one string. A
// second test keeps one socket through three questions to check the running sequence number. Both
// tests let the socket go and close the namespace handles before endRun(), and only then read
// problems().
const std::string start(FakeKernel::startingName);
// Names the exchange that the table's craft() and silence() calls act on. It is built from start,
// so it must stay below it: objects at namespace scope in one file are initialised in order of
// definition.
const Dump questions = namespaceIdsOf(start);

struct QuestionCase {
    std::string name;
    // Runs after the test has set up "blue" with id 7, so it can undo that setup as well as add to
    // it.
    std::function<void(FakeKernel&)> fault;
    std::string answer;  // "id N", "none", or the failure text
    // Expected total of the fake kernel's waiting; only the silent row expects any, one whole
    // dumpTimeLimitMs.
    std::int64_t waitedMs = 0;
};

// GoogleTest prints a failing row through this operator, which it finds because it shares
// QuestionCase's namespace.
std::ostream& operator<<(std::ostream& out, const QuestionCase& c) {
    return out << c.name;
}

Crafted reply(std::uint16_t type, std::uint16_t flags, const ByteVector& payload,
              std::uint32_t sequenceOffset = 0) {
    // Captures by value, because the lambda outlives this call and its reference to payload.
    return [=](std::uint32_t sequence, std::uint32_t portId) {
        // An offset of 1 turns the first question's sequence 1 into 2, the mismatch WrongSequence
        // expects.
        return message(type, flags, sequence + sequenceOffset, portId, payload);
    };
}

// "id N", "none", or the failure's text.
std::string describe(const Result<std::optional<std::int32_t>>& id) {
    if (!id) {
        return id.error();
    }
    const std::optional<std::int32_t>& number = *id;
    // Tests for presence, not value: id 0 is a real answer and gives "id 0", not "none".
    return number ? "id " + std::to_string(*number) : "none";
}

const ByteVector idSeven = namespaceIdPayload({u32Attribute(NETNSA_NSID, 7)});

const std::vector<QuestionCase> questionCases = {
    {"Answered", [](FakeKernel&) {}, "id 7"},
    {"NotAssigned", [](FakeKernel& k) { k.start.ids.clear(); }, "none"},
    {"Refused", [](FakeKernel& k) { k.failNamespaceId("blue", EPERM); }, errorText(EPERM)},
    {"AcknowledgementAlone",
     [](FakeKernel& k) { k.craft(questions, reply(NLMSG_ERROR, 0, codePayload(0))); },
     "Got no reply from netlink"},
    {"TwoRepliesInOneDatagram",
     [](FakeKernel& k) {
         // The multi flag on the first message keeps the reading going, so the second reply is
         // reached and the pair is refused.
         k.craft(questions, [](std::uint32_t sequence, std::uint32_t portId) {
             return concat({message(RTM_NEWNSID, NLM_F_MULTI, sequence, portId, idSeven),
                            message(RTM_NEWNSID, 0, sequence, portId, idSeven)});
         });
     },
     "invalid argument"},
    {"OtherTypesPassedOverUntilTheReply",
     [](FakeKernel& k) {
         // Carries the same payload as the real reply, so only its type can make it be passed
         // over.
         k.craft(questions, reply(RTM_NEWLINK, 0, idSeven));
         k.craft(questions, reply(RTM_NEWNSID, 0, idSeven), 2);
     },
     "id 7"},
    {"WrongSequence", [](FakeKernel& k) { k.craft(questions, reply(RTM_NEWNSID, 0, idSeven, 1)); },
     "Wrong Seq nr 2, expected 1"},
    {"MalformedReply",
     [](FakeKernel& k) { k.craft(questions, reply(RTM_NEWNSID, 0, ByteVector(2))); },
     "invalid argument"},
    {"SilenceEndsAtTheTimeLimit", [](FakeKernel& k) { k.silence(questions, Call::receiveFrom); },
     errorText(EAGAIN), dumpTimeLimitMs},
};

// GoogleTest does not allow TEST and TEST_P in one suite, hence the separate RouteQuestionSocket
// below.
class RouteQuestion : public testing::TestWithParam<QuestionCase> {};

TEST_P(RouteQuestion, OneReplyOrItsFailure) {
    const QuestionCase& c = GetParam();
    FakeKernel kernel;
    kernel.namespaces["blue"] = {};
    kernel.start.ids = {{"blue", 7}};
    c.fault(kernel);
    RouteNetlink netlink{.calls = kernel};
    auto handle = openNamespace(kernel, "/var/run/netns/blue");
    ASSERT_TRUE(handle) << handle.error();
    {
        const auto socket = RouteSocket::open(kernel);
        ASSERT_TRUE(socket) << socket.error();
        const auto id = askNamespaceId(netlink, *socket, *handle);
        EXPECT_EQ(describe(id), c.answer);
    }
    closeNamespace(kernel, *handle);
    kernel.endRun();
    EXPECT_EQ(kernel.problems(), std::vector<std::string>{});
    EXPECT_EQ(kernel.waitedMs(), c.waitedMs);
}

INSTANTIATE_TEST_SUITE_P(Question, RouteQuestion, testing::ValuesIn(questionCases),
                         [](const testing::TestParamInfo<QuestionCase>& row) {
                             // Must be unique and hold only letters, digits and underscores.
                             return row.param.name;
                         });

// One socket serves questions in turn, each with the next number of the run's count; the
// socket is opened and bound once and closed once.
TEST(RouteQuestionSocket, ServesSeveralQuestionsInTurn) {
    FakeKernel kernel;
    kernel.namespaces["blue"] = {};
    kernel.namespaces["red"] = {};
    kernel.start.ids = {{"blue", 7}, {"red", 0}};
    // Starting at 9, three questions must leave the count at 12.
    RouteNetlink netlink{.calls = kernel, .requestSequence = 9};
    std::vector<std::string> answers;
    {
        const auto socket = RouteSocket::open(kernel);
        ASSERT_TRUE(socket) << socket.error();
        // Asking for "blue" again after "red" shows that no earlier reply leaks into a later
        // answer.
        for (const char* name : {"blue", "red", "blue"}) {
            auto handle = openNamespace(kernel, std::string("/var/run/netns/") + name);
            ASSERT_TRUE(handle) << handle.error();
            const auto id = askNamespaceId(netlink, *socket, *handle);
            answers.push_back(describe(id));
            closeNamespace(kernel, *handle);
        }
    }
    kernel.endRun();
    EXPECT_EQ(kernel.problems(), std::vector<std::string>{});
    EXPECT_EQ(answers, (std::vector<std::string>{"id 7", "id 0", "id 7"}));
    EXPECT_EQ(netlink.requestSequence, 12U);
    EXPECT_EQ(kernel.count(Call::openSocket), 1U);
    EXPECT_EQ(kernel.count(Call::bindSocket), 1U);
}

}  // namespace
}  // namespace ifpeer::test
