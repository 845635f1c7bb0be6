/*
 * Tests the typed service operations by running them through an SDK connected to a fake host. One
 * table, built by operations(), gives for each method the call, the parameters it must send, the
 * host's answer and the value it must return. Several tests walk that table under different
 * conditions: a good answer, no result, an error, a result of the wrong shape, an ended stream and
 * no connection. op() turns the differing return types into ordered JSON so that one loop can
 * compare them, which means a new operation needs just a new row to be covered by them all.
 */
#include "pluginsdk/services.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "support/fake_host.h"
#include "support/test_helpers.h"

namespace pluginsdk {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeHost;
using testsupport::HostAnswer;
using pluginbus::Envelope;

// Does nothing of its own, since the calls tested here go from the SDK to the host.
class IdlePlugin : public Plugin {
 public:
  base::Error OnLoad(const base::Ctx&, const Json&) override { return {}; }
  base::Error OnUnload(const base::Ctx&) override { return {}; }
  std::string PluginID() const override { return "services-test"; }
};

using testsupport::parseOrdered;

// Gives the host its answers as Json, which sorts object members. The order checked in returned
// records therefore comes from toJSON and not from the answer text.
Json parse(std::string_view text) { return fromOrdered(parseOrdered(text)); }

// Ordered views of what an operation returned, compared member by member in
// order (ordered_json equality is order-sensitive).
template <class T>
OJson show(const T& record) {
  return toJSON(record);
}
template <class T>
OJson show(const std::vector<T>& items) {
  return toJSONList(items);
}
// Pages are shown with the member name items, whatever the wire calls the list: entries, routes or
// skills.
template <class T>
OJson show(const Page<T>& page) {
  return Encoder().put("items", toJSONList(page.items)).put("next_cursor", page.nextCursor).done();
}
// These overloads are not templates, so they are preferred to the general one for the same type.
OJson show(bool b) { return b; }
// Raw results come back with sorted keys, which is why llm.channel.update is answered with updated
// before id but expected with id first.
OJson show(const Json& raw) { return toOrdered(raw); }
OJson show(const StorageGetResult& r) {
  // A missing entry is shown as null, so it stays visible in the comparison.
  return Encoder().put("found", r.found).put("entry", r.entry ? toJSON(*r.entry) : OJson()).done();
}

using RunFn = std::function<base::Result<OJson>(SDK&, const base::Ctx&)>;

// Pairs a call with its expected empty value, both free of the operation's own return type.
struct Op {
  RunFn run;
  OJson empty;  // what the operation gives for an absent result
};

// Must stay below the show overloads: a bool has no namespace of its own to search, so an overload
// declared later would not be found. The callable is copied into the stored function, because the
// argument is gone once this returns.
template <class F>
Op op(F f) {
  using R = std::invoke_result_t<F, SDK&, const base::Ctx&>;
  // Operations that return just an error have no value to show. Success becomes null JSON, which
  // is what the alias row expects.
  if constexpr (std::is_same_v<R, base::Error>) {
    return {[f](SDK& s, const base::Ctx& c) -> base::Result<OJson> {
              if (auto err = f(s, c)) return base::fail(err);
              return OJson();
            },
            OJson()};
  } else {
    // The empty value is a default-constructed result passed through show, without calling the
    // operation. A page gives {"items":[],"next_cursor":""}, a list gives [] and a deletion gives
    // false.
    return {[f](SDK& s, const base::Ctx& c) -> base::Result<OJson> {
              auto r = f(s, c);
              if (!r) return base::fail(r.error());
              return show(*r);
            },
            show(typename R::value_type{})};
  }
}

// The texts below serve both as the host's answer and as the expected value, so their members must
// be written in the order toJSON uses.
const std::string kEntry =
    R"({"namespace":"chat_settings","key":"-100","value":{"accept_other_chains":true},)"
    R"("created_at":"2026-01-02T15:04:05Z","updated_at":"2026-01-02T15:04:06Z"})";
// The alias is not ASCII and updated_at has an offset; both must come back unchanged.
const std::string kChain =
    R"({"id":"c1","parent_chain_id":"main","is_main":false,"status":"active","purpose":"chat","alias":"工作",)"
    R"("node_count":12,"last_sequence":11,"next_sequence":12,"created_at":"2026-01-02T15:04:05Z",)"
    R"("updated_at":"2026-01-02T16:00:00+08:00"})";
// Sets the optional members to non-empty values, since empty ones could be left out when the
// record is encoded again.
const std::string kSkill =
    R"({"name":"review","description":"Reviews code","when_to_use":"on review","trigger_keywords":["review","cr"],)"
    R"("version":"1.2","author":"ops","path":"/skills/review","disable_model_invocation":true,)"
    R"("user_invocable":true,"allowed_tools":["read"],"disallowed_tools":["write"],"model":"fast",)"
    R"("effort":"high","context":"fork","agent":"reviewer","shell":"bash","paths":["src/"],)"
    R"("resource_files":["a.md"],"required_files":["b.md"],"usage_logic":["step"],"metadata":{"k":"v"},)"
    R"("license":"MIT","compatibility":"any","hash":"abc","loaded_at":"2026-01-02T15:04:05Z","source":"local",)"
    R"("status":"loaded","load_error":"none"})";
// One candidate points to a group and the other to a channel and model, so each must leave out the
// ids it does not have.
const std::string kRoute =
    R"({"purpose":"chat","enabled":true,"use_streaming":true,"max_attempts":3,"total_budget_seconds":90.5,)"
    R"("candidates":[{"position":1,"target_type":"group","group_id":2,"enabled":true},)"
    R"({"position":2,"target_type":"model","channel_id":3,"channel_model_id":7,"model_key":"gpt","enabled":false}]})";
// The keys inside extra are already sorted, because they come back that way. The second timestamp
// must keep its fraction and its +02:00 offset instead of being converted to UTC.
const std::string kModelConfig =
    R"({"id":1,"provider":"openai","model_id":"gpt-4o","api_base":"https://llm.example","supports_tools":true,)"
    R"("priority":5,"connect_timeout_seconds":2.5,"first_token_timeout_seconds":30.5,)"
    R"("read_idle_timeout_seconds":60.5,"total_timeout_seconds":300.5,"extra":{"a":[true,null],"z":1},)"
    R"("enabled":true,"created_at":"2026-01-02T15:04:05Z","updated_at":"2026-01-02T15:04:05.123+02:00"})";
const std::string kAssignment =
    R"({"id":4,"purpose":"chat","model_config_id":1,"fallback_id":2,"priority":1,"use_streaming":true,)"
    R"("enabled":true,"created_at":"2026-01-02T15:04:05Z","updated_at":"2026-01-03T00:00:00Z"})";

// The four timeouts differ from one another, as do the two flags, so that a value sent under the
// wrong name is noticed.
ChannelInput fullChannelInput() {
  ChannelInput in;
  in.name = "main";
  in.provider = "openai";
  in.protocol = "openai";
  in.apiBase = "https://llm.example";
  in.apiKey = "sk-1";
  in.enabled = true;
  in.autoHealthEnabled = false;
  in.healthCheckIntervalSeconds = 60;
  in.healthCheckTimeoutSeconds = 5;
  in.connectTimeoutSeconds = 2.5;
  in.firstTokenTimeoutSeconds = 3.5;
  in.readIdleTimeoutSeconds = 4.5;
  in.totalTimeoutSeconds = 5.5;
  in.extra = Json{{"region", "eu"}};
  in.groupIDs = std::vector<uint64_t>{1, 2};
  return in;
}

// One row of the table. The expected texts are compared as ordered JSON, so the order of members
// in them matters.
struct Case {
  std::string method;
  Op op;
  std::string params;   // what the operation must send
  std::string answer;   // the host's result
  std::string decoded;  // what the operation must return (see show)
  // Rows with false ignore the result or pass it on as it is, so a result of an odd shape is no
  // error for them.
  bool decodes = true;  // false: the result is not converted
};

// Empty filters and cursors are still sent, for example "status":"" or "expected_chain_id":"", and
// the rows expect them. Answers and returned values differ where an operation unwraps its list:
// {"chains":[...]} comes back as the bare array.
std::vector<Case> operations() {
  // A member without braces; the rows add the braces and any further members around it.
  const std::string key = R"("routing_key":"telegram:chat:42")";
  return {
      {"plugin.storage.get",
       op([](SDK& s, const base::Ctx& c) { return GetPluginStorage(s, c, "chat_settings", "-100"); }),
       R"({"namespace":"chat_settings","key":"-100"})", R"({"found":true,"entry":)" + kEntry + "}",
       R"({"found":true,"entry":)" + kEntry + "}"},
      {"plugin.storage.put",
       op([](SDK& s, const base::Ctx& c) {
         // The value is ordered JSON with z placed first. Sorting would put accept_other_chains
         // ahead of it, so the row shows that the caller's order reaches the host.
         return PutPluginStorage(s, c, "chat_settings", "-100", parseOrdered(R"({"z":1,"accept_other_chains":true})"));
       }),
       R"({"namespace":"chat_settings","key":"-100","value":{"z":1,"accept_other_chains":true}})",
       R"({"entry":)" + kEntry + "}", kEntry},
      {"plugin.storage.delete",
       op([](SDK& s, const base::Ctx& c) { return DeletePluginStorage(s, c, "pending_deletes", "-100:5"); }),
       R"({"namespace":"pending_deletes","key":"-100:5"})", R"({"deleted":true})", "true"},
      {"plugin.storage.list",
       op([](SDK& s, const base::Ctx& c) { return ListPluginStorage(s, c, "pending_deletes", "", 100); }),
       R"({"namespace":"pending_deletes","cursor":"","limit":100})",
       R"({"entries":[)" + kEntry + R"(],"next_cursor":"n2"})", R"({"items":[)" + kEntry + R"(],"next_cursor":"n2"})"},
      {"chain.state.get", op([](SDK& s, const base::Ctx& c) { return GetChainState(s, c, "c1"); }),
       R"({"chain_id":"c1"})", kChain, kChain},
      {"chain.list", op([](SDK& s, const base::Ctx& c) { return ListChains(s, c, ""); }), R"({"status":""})",
       R"({"chains":[)" + kChain + "]}", "[" + kChain + "]"},
      {"chain.search", op([](SDK& s, const base::Ctx& c) { return SearchChains(s, c, "work", "active"); }),
       R"({"query":"work","status":"active"})", R"({"chains":[)" + kChain + "," + kChain + "]}",
       "[" + kChain + "," + kChain + "]"},
      {"chain.main.get", op([](SDK& s, const base::Ctx& c) { return GetMainChain(s, c); }), "{}", kChain, kChain},
      {"chain.alias.set", op([](SDK& s, const base::Ctx& c) { return SetChainAlias(s, c, "c1", "工作"); }),
       R"({"chain_id":"c1","alias":"工作"})", R"({"ok":true})", "null", false},
      {"routing.bind", op([](SDK& s, const base::Ctx& c) { return BindRouting(s, c, "telegram:chat:42", "c1"); }),
       "{" + key + R"(,"chain_id":"c1"})",
       "{" + key + R"(,"chain_id":"c1","bound":true,"replaced":true,"previous_chain_id":"c0"})",
       "{" + key + R"(,"chain_id":"c1","bound":true,"replaced":true,"previous_chain_id":"c0"})"},
      {"routing.resolve", op([](SDK& s, const base::Ctx& c) { return ResolveRouting(s, c, "telegram:chat:42"); }),
       "{" + key + "}",
       "{" + key + R"(,"chain_id":"c1","parent_chain_id":null,"purpose":"chat","status":"active","found":true})",
       "{" + key + R"(,"chain_id":"c1","parent_chain_id":null,"purpose":"chat","status":"active","found":true})"},
      {"routing.unbind", op([](SDK& s, const base::Ctx& c) { return UnbindRouting(s, c, "telegram:chat:42", ""); }),
       "{" + key + R"(,"expected_chain_id":""})",
       "{" + key + R"(,"chain_id":"c1","found":true,"unbound":false,"mismatch":true})",
       "{" + key + R"(,"chain_id":"c1","found":true,"unbound":false,"mismatch":true})"},
      {"routing.list", op([](SDK& s, const base::Ctx& c) { return ListRouting(s, c, "r1", 50); }),
       R"({"cursor":"r1","limit":50})", R"({"routes":[{)" + key + R"(,"chain_id":"c1"}],"next_cursor":""})",
       R"({"items":[{)" + key + R"(,"chain_id":"c1"}],"next_cursor":""})"},
      {"skill.list", op([](SDK& s, const base::Ctx& c) { return ListSkills(s, c, "", 20); }),
       R"({"cursor":"","limit":20})", R"({"skills":[)" + kSkill + R"(],"next_cursor":"s2"})",
       R"({"items":[)" + kSkill + R"(],"next_cursor":"s2"})"},
      {"skill.active.list", op([](SDK& s, const base::Ctx& c) { return ListActiveSkills(s, c, "c1"); }),
       R"({"chain_id":"c1"})",
       R"({"chain_id":"c1","skills":[{"name":"review","available":true,"skill":)" + kSkill +
           R"(},{"name":"gone","available":false,"skill":null}]})",
       R"([{"name":"review","available":true,"skill":)" + kSkill + R"(},{"name":"gone","available":false}])"},
      {"skill.activate",
       op([](SDK& s, const base::Ctx& c) { return mutateSkills(s, c, "skill.activate", "c1", {"review", "deploy"}); }),
       R"({"chain_id":"c1","names":["review","deploy"]})",
       R"({"success":true,"output":"activated","data":{"n":2},"error":"partly","token_hint":12})",
       R"({"success":true,"output":"activated","data":{"n":2},"error":"partly","token_hint":12})"},
      {"skill.deactivate",
       op([](SDK& s, const base::Ctx& c) { return mutateSkills(s, c, "skill.deactivate", "c1", {}); }),
       R"({"chain_id":"c1","names":[]})", R"({"success":false,"output":"","data":{},"error":""})",
       R"({"success":false})"},
      {"llm.channel.list", op([](SDK& s, const base::Ctx& c) { return LLMListChannels(s, c); }), "{}",
       R"({"channels":[{"id":3,"name":"main","provider":"openai","protocol":"openai","api_base":"https://x",)"
       R"("enabled":true,"model_count":4,"state":"healthy"}]})",
       R"([{"id":3,"name":"main","provider":"openai","protocol":"openai","api_base":"https://x",)"
       R"("enabled":true,"model_count":4,"state":"healthy"}])"},
      {"llm.model.list", op([](SDK& s, const base::Ctx& c) { return LLMListModels(s, c); }), "{}",
       R"({"models":[{"id":7,"channel_id":3,"channel_name":"main","model_key":"gpt","display_name":"GPT",)"
       R"("upstream_model_id":"gpt-4o","supports_tools":true,"enabled":false}]})",
       R"([{"id":7,"channel_id":3,"channel_name":"main","model_key":"gpt","display_name":"GPT",)"
       R"("upstream_model_id":"gpt-4o","supports_tools":true,"enabled":false}])"},
      {"llm.route.list", op([](SDK& s, const base::Ctx& c) { return LLMListRoutes(s, c); }), "{}",
       R"({"routes":[)" + kRoute + "]}", "[" + kRoute + "]"},
      {"llm.model.config.list", op([](SDK& s, const base::Ctx& c) { return ListModelConfigs(s, c); }), "{}",
       R"({"models":[)" + kModelConfig + "]}", "[" + kModelConfig + "]"},
      {"llm.assignment.list", op([](SDK& s, const base::Ctx& c) { return ListAssignments(s, c); }), "{}",
       R"({"assignments":[)" + kAssignment + "]}", "[" + kAssignment + "]"},
      {"llm.channel.update",
       op([](SDK& s, const base::Ctx& c) { return UpdateChannel(s, c, 3, fullChannelInput()); }),
       R"({"id":3,"name":"main","provider":"openai","protocol":"openai","api_base":"https://llm.example",)"
       R"("api_key":"sk-1","enabled":true,"auto_health_enabled":false,"health_check_interval_seconds":60,)"
       R"("health_check_timeout_seconds":5,"connect_timeout_seconds":2.5,"first_token_timeout_seconds":3.5,)"
       R"("read_idle_timeout_seconds":4.5,"total_timeout_seconds":5.5,"extra":{"region":"eu"},"group_ids":[1,2]})",
       R"({"updated":true,"id":3})", R"({"id":3,"updated":true})", false},
  };
}

// An SDK served by a fake host that has answered the hello.
class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdk_ = SDK::New(std::make_shared<IdlePlugin>());
    host_ = FakeHost::serveSDK(sdk_);
    ASSERT_TRUE(host_);
    // Waits until hello has arrived, so the connection is known to work before a test makes its
    // first call.
    ASSERT_TRUE(host_->waitForRequest("system.hello"));
  }

  // Params of the latest request for `method`, in the order sent; nullopt
  // when the request had no "params" member.
  std::optional<OJson> sentParams(const std::string& method) const {
    // Reads the raw frames because the parsed envelopes hold their parameters as Json, where the
    // order sent is lost.
    auto frames = host_->rawFrames();
    // Searches from the newest frame back, so a repeated call finds its own request.
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
      OJson env = parseOrdered(*it);
      if (base::member(env, "kind") != "REQUEST" || base::member(env, "method") != method) continue;
      if (!env.contains("params")) return std::nullopt;
      return env["params"];
    }
    // Recorded as a failure because the returned nullopt would otherwise look like a request
    // without params.
    ADD_FAILURE() << "no request for " << method;
    return std::nullopt;
  }

  std::shared_ptr<SDK> sdk_;
  std::unique_ptr<FakeHost> host_;
  base::Ctx ctx_ = base::Context::background();
};

TEST_F(ServicesTest, OperationsSendTheirParamsAndDecodeTheirResults) {
  for (const auto& c : operations()) {
    SCOPED_TRACE(c.method);
    Json answer = parse(c.answer);
    // The answer is captured by value, since the handler stays registered after this round of the
    // loop has ended.
    host_->handle(c.method, [answer](const Envelope&) { return HostAnswer::ok(answer); });
    auto got = c.op.run(*sdk_, ctx_);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, parseOrdered(c.decoded)) << base::dumpJSON(*got);
    // The host has already answered this request, so its frame is certain to be among those
    // received.
    auto params = sentParams(c.method);
    ASSERT_TRUE(params.has_value());
    EXPECT_EQ(*params, parseOrdered(c.params)) << base::dumpJSON(*params);
  }
}

TEST_F(ServicesTest, AbsentResultGivesEmptyValues) {
  for (const auto& c : operations()) {
    SCOPED_TRACE(c.method);
    host_->handle(c.method, [](const Envelope&) { return HostAnswer::empty(); });
    auto got = c.op.run(*sdk_, ctx_);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // An absent result is not an error: the operation returns the same value as a
    // default-constructed record, list or page.
    EXPECT_EQ(*got, c.op.empty) << base::dumpJSON(*got);
  }
  // Callers rely on these being empty rather than failing.
  auto chain = GetChainState(*sdk_, ctx_, "c1");
  ASSERT_TRUE(chain.has_value());
  EXPECT_EQ(chain->id, "");
  auto stored = GetPluginStorage(*sdk_, ctx_, "chat_settings", "-100");
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->found);
  EXPECT_FALSE(stored->entry.has_value());
}

TEST_F(ServicesTest, ErrorAnswerBecomesCodeAndMessage) {
  for (const auto& c : operations()) {
    SCOPED_TRACE(c.method);
    // Repeating the method name in the message shows that the error belongs to this very call, as
    // in "FORBIDDEN: denied chain.list".
    host_->handle(c.method, [](const Envelope& req) { return HostAnswer::fail("FORBIDDEN", "denied " + req.method); });
    auto got = c.op.run(*sdk_, ctx_);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "FORBIDDEN: denied " + c.method);
  }
}

TEST_F(ServicesTest, ResultOfTheWrongShapeIsADecodeError) {
  for (const auto& c : operations()) {
    SCOPED_TRACE(c.method);
    // The rows' proper results are objects, so an array fits none of the operations that decode.
    host_->handle(c.method, [](const Envelope&) { return HostAnswer::ok(Json::array({1})); });
    auto got = c.op.run(*sdk_, ctx_);
    if (c.decodes) {
      ASSERT_FALSE(got.has_value());
      // Searching backwards from position 0 can match just at the start, so this tests for a
      // prefix. The rest of the message is left open.
      EXPECT_EQ(got.error().message().rfind("json: cannot unmarshal array", 0), 0u) << got.error().message();
    } else {
      EXPECT_TRUE(got.has_value());
    }
  }
}

TEST_F(ServicesTest, MissingStorageKeyIsFoundFalseWithoutError) {
  host_->handle("plugin.storage.get",
                [](const Envelope&) { return HostAnswer::ok(parse(R"({"found":false,"entry":null})")); });
  auto got = GetPluginStorage(*sdk_, ctx_, "chat_settings", "404");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_FALSE(got->found);
  EXPECT_FALSE(got->entry.has_value());
}

TEST_F(ServicesTest, UpdateChannelSendsAbsentOptionalsAsNullAndAnEmptyKey) {
  // The rest of the input stays unset, so the request shows how each kind of unset member is sent.
  ChannelInput in;
  in.name = "backup";
  auto got = UpdateChannel(*sdk_, ctx_, 9, in);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  auto params = sentParams("llm.channel.update");
  ASSERT_TRUE(params.has_value());
  // Unlike the records that leave unset optionals out, this request names them with null. Plain
  // strings and the two health check numbers have no unset state and go out as "" and 0. Comparing
  // the dumped text checks the order as well.
  EXPECT_EQ(base::dumpJSON(*params),
            R"({"id":9,"name":"backup","provider":"","protocol":"","api_base":"","api_key":"","enabled":null,)"
            R"("auto_health_enabled":null,"health_check_interval_seconds":0,"health_check_timeout_seconds":0,)"
            R"("connect_timeout_seconds":null,"first_token_timeout_seconds":null,"read_idle_timeout_seconds":null,)"
            R"("total_timeout_seconds":null,"extra":null,"group_ids":null})");
}

TEST_F(ServicesTest, EmptyParamsAreSentAsAnEmptyObject) {
  ASSERT_TRUE(LLMListChannels(*sdk_, ctx_).has_value());
  // The untyped call passes nullopt and its frame has no params member, while the typed call above
  // sends {} although it has no arguments.
  ASSERT_TRUE(sdk_->callBus(ctx_, "llm.overview", std::nullopt).has_value());
  auto sent = sentParams("llm.channel.list");
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(base::dumpJSON(*sent), "{}");
  EXPECT_FALSE(sentParams("llm.overview").has_value());
}

TEST_F(ServicesTest, BadTimestampFailsTheWholeList) {
  host_->handle("llm.assignment.list", [](const Envelope&) {
    // The first assignment is good and the second has an empty created_at. The call fails as a
    // whole, with no partial list holding just the good one.
    return HostAnswer::ok(parse(R"({"assignments":[)" + kAssignment + R"(,{"id":5,"created_at":""}]})"));
  });
  auto got = ListAssignments(*sdk_, ctx_);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message().find("RFC 3339"), std::string::npos) << got.error().message();
}

TEST_F(ServicesTest, CallerCancellationEndsTheCallAndCancelsIt) {
  // The host takes the request but does not answer, which leaves the cancellation to end the call.
  host_->handle("chain.main.get", [](const Envelope&) { return HostAnswer::silence(); });
  auto ctx = base::Context::withCancel(ctx_);
  // The thread holds its own copy of the context pointer and cancels while the main thread is
  // blocked in the call.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx->cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto got = GetMainChain(*sdk_, ctx);
  // Joined before the first assertion, because a failed ASSERT returns at once and destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "context canceled");
  // The cancel comes after about 100 ms, so this generous limit tells a prompt return from one
  // caused by a long timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The host may read the CANCEL frame after the call has returned, so the test waits for it.
  EXPECT_TRUE(host_->waitFor([](const std::vector<Envelope>& envs) {
    for (const auto& e : envs) {
      if (e.kind == pluginbus::kCancel) return true;
    }
    return false;
  }));
}

TEST_F(ServicesTest, AfterTheStreamEndsCallsFailWithConnClosed) {
  host_->closeInput();
  // The outcome of serving is obtained first, so the calls below are made after the stream has
  // ended and do not race with its end.
  ASSERT_TRUE(host_->serveResult().has_value());
  for (const auto& c : operations()) {
    SCOPED_TRACE(c.method);
    auto got = c.op.run(*sdk_, ctx_);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::is(got.error(), pluginbus::ErrConnClosed())) << got.error().message();
  }
}

// Builds its own SDK and does not serve it, since the fixture would connect one. It needs a
// separate suite name because googletest does not allow TEST and TEST_F in the same suite.
TEST(Services, WithoutConnectionFailsWithConnClosed) {
  auto sdk = SDK::New(std::make_shared<IdlePlugin>());
  for (const auto& c : operations()) {
    SCOPED_TRACE(c.method);
    auto got = c.op.run(*sdk, base::Context::background());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::is(got.error(), pluginbus::ErrConnClosed())) << got.error().message();
  }
}

}  // namespace
}  // namespace pluginsdk
