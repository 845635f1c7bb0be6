/*
 * Pins the JSON form of the service records in both directions: which members toJSON writes and in
 * what order, and which input fromJSON refuses. Expected texts are parsed into ordered JSON before
 * comparing, so a misplaced member fails just as a missing one does, while whitespace does not
 * matter. The first two tests cover encoding, the third decoding, and the last two send values
 * through both.
 */
#include "pluginsdk/service_records.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/test_helpers.h"

namespace pluginsdk {
namespace {

using testsupport::parseOrdered;

// Records with nothing set show which members are left out and which are
// always written (in order; optionals that are never left out as null).
TEST(ServiceRecords, EmptyRecordsKeepOnlyTheirRequiredMembers) {
  // The name is there to identify the record when a comparison fails.
  struct Case {
    const char* name;
    OJson got;
    const char* want;
  };
  // The rules differ by member. ChainState drops an unset parent_chain_id, while
  // RoutingResolveResult writes it as null. An empty candidate list is written as []. Unset
  // timestamps of model configs and assignments appear as the year 1 value, whereas the chain's
  // dates are plain strings and are dropped when empty.
  const Case cases[] = {
      {"PluginStorageEntry", toJSON(PluginStorageEntry{}),
       R"({"namespace":"","key":"","value":null,"created_at":"","updated_at":""})"},
      {"ChainState", toJSON(ChainState{}),
       R"({"id":"","is_main":false,"status":"","node_count":0,"last_sequence":0,"next_sequence":0})"},
      {"RoutingEntry", toJSON(RoutingEntry{}), R"({"routing_key":"","chain_id":""})"},
      {"RoutingBindResult", toJSON(RoutingBindResult{}),
       R"({"routing_key":"","chain_id":"","bound":false,"replaced":false})"},
      {"RoutingResolveResult", toJSON(RoutingResolveResult{}),
       R"({"routing_key":"","parent_chain_id":null,"purpose":null,"found":false})"},
      {"RoutingUnbindResult", toJSON(RoutingUnbindResult{}), R"({"routing_key":"","found":false,"unbound":false})"},
      {"LLMChannelView", toJSON(LLMChannelView{}),
       R"({"id":0,"name":"","provider":"","protocol":"","api_base":"","enabled":false,"model_count":0})"},
      {"LLMModelView", toJSON(LLMModelView{}),
       R"({"id":0,"channel_id":0,"channel_name":"","model_key":"","display_name":"","upstream_model_id":"",)"
       R"("supports_tools":false,"enabled":false})"},
      {"LLMRouteCandidate", toJSON(LLMRouteCandidate{}), R"({"position":0,"target_type":"","enabled":false})"},
      {"LLMRouteView", toJSON(LLMRouteView{}),
       R"({"purpose":"","enabled":false,"use_streaming":false,"max_attempts":0,"total_budget_seconds":0,)"
       R"("candidates":[]})"},
      {"ModelConfigInfo", toJSON(ModelConfigInfo{}),
       R"({"id":0,"provider":"","model_id":"","api_base":"","supports_tools":false,"priority":0,"enabled":false,)"
       R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})"},
      {"ModelAssignmentInfo", toJSON(ModelAssignmentInfo{}),
       R"({"id":0,"purpose":"","model_config_id":0,"priority":0,"use_streaming":false,"enabled":false,)"
       R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})"},
      {"SkillInfo", toJSON(SkillInfo{}), R"({"name":"","disable_model_invocation":false,"user_invocable":false})"},
      {"ActiveSkill", toJSON(ActiveSkill{}), R"({"name":"","available":false})"},
      {"SkillMutationResult", toJSON(SkillMutationResult{}), R"({"success":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, parseOrdered(c.want)) << c.name << ": " << base::dumpJSON(c.got);
  }
}

// An optional that is present but empty is still written; only absence
// leaves it out.
TEST(ServiceRecords, PresentEmptyOptionalsAreWritten) {
  ChainState chain;
  chain.parentChainID = "";
  chain.alias = "";
  LLMRouteCandidate candidate;
  // Zero is a real value here: the same record without this line writes no channel_id, and with it
  // writes "channel_id":0.
  candidate.channelID = 0;
  SkillMutationResult mutation;
  mutation.tokenHint = 0;
  ActiveSkill active;
  // The nested record follows its own rules, so an empty skill still writes its three required
  // members.
  active.skill = SkillInfo{};
  struct Case {
    OJson got;
    const char* want;
  };
  // Optional members appear at their fixed place, not at the end: alias comes between status and
  // node_count.
  const Case cases[] = {
      {toJSON(chain), R"({"id":"","parent_chain_id":"","is_main":false,"status":"","alias":"",)"
                      R"("node_count":0,"last_sequence":0,"next_sequence":0})"},
      {toJSON(candidate), R"({"position":0,"target_type":"","channel_id":0,"enabled":false})"},
      {toJSON(mutation), R"({"success":false,"token_hint":0})"},
      {toJSON(active), R"({"name":"","available":false,"skill":{"name":"","disable_model_invocation":false,)"
                       R"("user_invocable":false}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, parseOrdered(c.want)) << base::dumpJSON(c.got);
}

// Hides the record type behind one function type so that a single table can mix records. A fresh
// record is decoded on each call, so nothing carries over between cases, and just the error is
// kept.
template <class T>
std::function<base::Error(const Json&)> decodeAs() {
  return [](const Json& j) {
    T record{};
    return fromJSON(j, record);
  };
}

// What fails to decode: wrong member types, also inside nested records and
// lists, and timestamps that are present but not RFC 3339 text.
TEST(ServiceRecords, DecodeRejectsMembersThatDoNotFit) {
  struct Case {
    const char* name;
    std::function<base::Error(const Json&)> decode;
    const char* input;
    bool ok;
  };
  // Both records hold timestamps, and the cases alternate between them so that created_at and
  // updated_at are checked in each.
  const auto config = decodeAs<ModelConfigInfo>();
  const auto assignment = decodeAs<ModelAssignmentInfo>();
  // Null counts as absent for timestamps and for a nested skill, but an empty string does not
  // count as a timestamp. Numbers are refused rather than adjusted: -1 does not wrap into an
  // unsigned id and 1.5 is not cut to 1. The extra member of a model config accepts JSON of
  // whatever kind.
  const Case cases[] = {
      {"valid timestamps", config, R"({"created_at":"2026-01-02T15:04:05Z","updated_at":"2026-01-02T15:04:05.5+08:00"})",
       true},
      {"null and missing timestamps", assignment, R"({"created_at":null})", true},
      {"empty created_at", assignment, R"({"created_at":""})", false},
      {"empty updated_at", config, R"({"updated_at":""})", false},
      {"date without time", assignment, R"({"updated_at":"2026-01-02"})", false},
      {"space instead of T", config, R"({"created_at":"2026-01-02 15:04:05Z"})", false},
      {"number as timestamp", assignment, R"({"created_at":1767366245})", false},
      {"plain string dates are not checked", decodeAs<ChainState>(), R"({"created_at":"yesterday"})", true},
      {"negative unsigned id", decodeAs<LLMChannelView>(), R"({"id":-1})", false},
      {"fractional integer", decodeAs<ChainState>(), R"({"node_count":1.5})", false},
      {"string as boolean", decodeAs<RoutingResolveResult>(), R"({"found":"true"})", false},
      {"nested candidate", decodeAs<LLMRouteView>(), R"({"candidates":[{"group_id":"2"}]})", false},
      {"nested skill", decodeAs<ActiveSkill>(), R"({"name":"a","skill":{"paths":"src/"}})", false},
      {"null skill", decodeAs<ActiveSkill>(), R"({"name":"a","skill":null})", true},
      {"extra of any kind", config, R"({"extra":[1,"x"]})", true},
      {"metadata not a table", decodeAs<SkillInfo>(), R"({"metadata":[]})", false},
      {"storage entry not a record", decodeAs<StorageGetResult>(), R"({"found":true,"entry":"x"})", false},
      {"group ids of strings", decodeAs<ChannelInput>(), R"({"group_ids":["1"]})", false},
  };
  for (const auto& c : cases) {
    auto parsed = base::parseJSON(c.input);
    // Checked separately so that a typing mistake in the table is not taken for a rejection by the
    // decoder.
    ASSERT_TRUE(parsed.has_value()) << c.name;
    auto err = c.decode(*parsed);
    // An error converts to true, so its negation means the record was decoded.
    EXPECT_EQ(!err, c.ok) << c.name << ": " << err.message();
  }
}

TEST(ServiceRecords, ExtraKeepsTheRawValue) {
  ModelConfigInfo m;
  ASSERT_FALSE(fromJSON(*base::parseJSON(R"({"extra":{"b":[1,null],"a":"x"}})"), m));
  // The value is kept as compact JSON text. Its members come out sorted because the input was
  // parsed into Json, which orders keys: b, a becomes a, b.
  EXPECT_EQ(m.extra, R"({"a":"x","b":[1,null]})");
  // On the way out the text becomes nested JSON again, not a quoted string.
  EXPECT_EQ(base::dumpJSON(toJSON(m)["extra"]), R"({"a":"x","b":[1,null]})");
  ModelConfigInfo nullExtra;
  ASSERT_FALSE(fromJSON(*base::parseJSON(R"({"extra":null})"), nullExtra));
  // An explicit null is stored as the text "null", which differs from the empty record, where
  // extra is left out.
  EXPECT_EQ(nullExtra.extra, "null");
  EXPECT_TRUE(toJSON(nullExtra)["extra"].is_null());
}

TEST(ServiceRecords, ChannelInputRoundTrips) {
  ChannelInput in;
  in.name = "main";
  in.apiKey = "sk";
  // False and the empty list below are set on purpose: both must survive as present values and not
  // turn into absent ones.
  in.enabled = false;
  in.totalTimeoutSeconds = 12.5;
  in.extra = Json{{"region", "eu"}};
  in.groupIDs = std::vector<uint64_t>{};
  OJson encoded = toJSON(in);
  ChannelInput back;
  // fromJSON takes Json, so the conversion gives up the member order. Encoding the decoded record
  // again must restore it, which is why the comparison is made on the encoded form.
  ASSERT_FALSE(fromJSON(fromOrdered(encoded), back));
  EXPECT_EQ(toJSON(back), encoded) << base::dumpJSON(encoded);
  EXPECT_EQ(base::dumpJSON(encoded["group_ids"]), "[]");
}

}  // namespace
}  // namespace pluginsdk
