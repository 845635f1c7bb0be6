/*
 * Typed wrappers around the host's service methods: each builds its parameters with an ordered
 * encoder, sends them through the SDK and turns the raw JSON answer into a record, list or page.
 * Nearly all wait for the answer; the exceptions are a storage write sent without waiting and a
 * routing lookup that answers through a callback. Waiting and callback paths share one conversion
 * step, so both treat errors and null answers alike. No state is kept here; the connection and its
 * time limit belong to the SDK passed in.
 */
#include "pluginsdk/services.h"

#include <string_view>

namespace pluginsdk {
namespace {

// Calls `method` and converts its result with `decode`
// (fn(const Json&, T&) -> base::Error). An absent result gives an empty T.
template <class T, class Decode>
base::Result<T> decoded(base::Result<Json> raw, Decode decode) {
  // A failed call passes its error on unchanged, so callers see the host's or the transport's
  // error and not a decoding one.
  if (!raw) return base::fail(raw.error());
  T out{};
  // Null counts as success, so a caller can't tell it from an answer holding only defaults: a bool
  // becomes false, a list comes back empty, and a RoutingResolveResult has found = false.
  if (raw->is_null()) return out;
  // On a decoding error the partly filled record is dropped; callers get either a whole result or
  // the error.
  if (auto err = decode(*raw, out)) return base::fail(err);
  return out;
}

// Blocks until the call ends, at most the SDK's 30 s, and runs the decoder before returning. That
// is why the helpers below may pass lambdas that capture their own arguments by reference. T can't
// be deduced and must be named at the call.
template <class T, class Decode>
base::Result<T> callDecoded(SDK& sdk, const base::Ctx& ctx, const std::string& method, const OJson& params,
                            Decode decode) {
  return decoded<T>(sdk.callHost(ctx, method, params), decode);
}

// The result is the record itself.
template <class T>
base::Result<T> callRecord(SDK& sdk, const base::Ctx& ctx, const std::string& method, const OJson& params) {
  return callDecoded<T>(sdk, ctx, method, params, [](const Json& j, T& out) { return decodePayload(j, out); });
}

// The result holds one record under `key`.
template <class T>
base::Result<T> callMember(SDK& sdk, const base::Ctx& ctx, const std::string& method, const OJson& params,
                           std::string_view key) {
  return callDecoded<T>(sdk, ctx, method, params, [&](const Json& j, T& out) {
    // The decoder's reads return nothing; a member of the wrong type shows up only through err().
    // Leaving that check out would pass the mismatch off as a default value.
    Decoder d(j, method);
    d.record(key, out, [](const Json& member, T& o) { return fromJSON(member, o); });
    return d.err();
  });
}

// The result holds a list of records under `key`.
template <class T>
base::Result<std::vector<T>> callList(SDK& sdk, const base::Ctx& ctx, const std::string& method,
                                      const OJson& params, std::string_view key) {
  return callDecoded<std::vector<T>>(sdk, ctx, method, params, [&](const Json& j, std::vector<T>& out) {
    Decoder d(j, method);
    // The element type T picks the fromJSON overload used for each entry.
    decodeRecordList(d, key, out);
    return d.err();
  });
}

// The result holds a page of records under `key` and "next_cursor".
template <class T>
base::Result<Page<T>> callPage(SDK& sdk, const base::Ctx& ctx, const std::string& method, const OJson& params,
                               std::string_view key) {
  return callDecoded<Page<T>>(sdk, ctx, method, params, [&](const Json& j, Page<T>& out) {
    Decoder d(j, method);
    decodeRecordList(d, key, out.items);
    // Both reads go through the same decoder, so the single err() below covers the records and the
    // cursor.
    d.str("next_cursor", out.nextCursor);
    return d.err();
  });
}

// callHost always sends its params, so methods without arguments send an empty object; a
// default-constructed OJson would be null instead.
OJson noParams() { return OJson::object(); }

}  // namespace

base::Result<StorageGetResult> GetPluginStorage(SDK& sdk, const base::Ctx& ctx, const std::string& ns,
                                                const std::string& key) {
  // A key the host reports as not found is a successful result with found = false, so check that
  // before using the optional entry.
  return callRecord<StorageGetResult>(sdk, ctx, "plugin.storage.get",
                                      Encoder().put("namespace", ns).put("key", key).done());
}

base::Result<PluginStorageEntry> PutPluginStorage(SDK& sdk, const base::Ctx& ctx, const std::string& ns,
                                                  const std::string& key, const OJson& value) {
  auto params = Encoder().put("namespace", ns).put("key", key).put("value", value).done();
  return callMember<PluginStorageEntry>(sdk, ctx, "plugin.storage.put", params, "entry");
}

// Success means only that the request was written. The host's answer is not waited for, so a
// refused write isn't reported here; use PutPluginStorage when the outcome matters. There is no
// context to cancel it with.
base::Error NotifyPutPluginStorage(SDK& sdk, const std::string& ns, const std::string& key, const OJson& value) {
  return sdk.notifyHost("plugin.storage.put", Encoder().put("namespace", ns).put("key", key).put("value", value).done());
}

base::Result<bool> DeletePluginStorage(SDK& sdk, const base::Ctx& ctx, const std::string& ns,
                                       const std::string& key) {
  return callDecoded<bool>(sdk, ctx, "plugin.storage.delete", Encoder().put("namespace", ns).put("key", key).done(),
                           [](const Json& j, bool& deleted) {
                             Decoder d(j, "plugin.storage.delete");
                             // The flag starts as false, so a null answer reads as nothing
                             // deleted.
                             d.boolean("deleted", deleted);
                             return d.err();
                           });
}

base::Result<StorageListResult> ListPluginStorage(SDK& sdk, const base::Ctx& ctx, const std::string& ns,
                                                  const std::string& cursor, int64_t limit) {
  // One call fetches one page. To go on, pass the returned nextCursor as the cursor of the next
  // call; limit is handed to the host unchecked.
  auto params = Encoder().put("namespace", ns).put("cursor", cursor).put("limit", limit).done();
  return callPage<PluginStorageEntry>(sdk, ctx, "plugin.storage.list", params, "entries");
}

base::Result<ChainState> GetChainState(SDK& sdk, const base::Ctx& ctx, const std::string& chainID) {
  // A null answer gives a ChainState with an empty id and no error, so test the id before using
  // it. GetMainChain behaves the same way.
  return callRecord<ChainState>(sdk, ctx, "chain.state.get", Encoder().put("chain_id", chainID).done());
}

base::Result<std::vector<ChainState>> ListChains(SDK& sdk, const base::Ctx& ctx, const std::string& status) {
  return callList<ChainState>(sdk, ctx, "chain.list", Encoder().put("status", status).done(), "chains");
}

base::Result<std::vector<ChainState>> SearchChains(SDK& sdk, const base::Ctx& ctx, const std::string& query,
                                                   const std::string& status) {
  return callList<ChainState>(sdk, ctx, "chain.search", Encoder().put("query", query).put("status", status).done(),
                              "chains");
}

base::Result<ChainState> GetMainChain(SDK& sdk, const base::Ctx& ctx) {
  return callRecord<ChainState>(sdk, ctx, "chain.main.get", noParams());
}

base::Error SetChainAlias(SDK& sdk, const base::Ctx& ctx, const std::string& chainID, const std::string& alias) {
  auto raw = sdk.callHost(ctx, "chain.alias.set", Encoder().put("chain_id", chainID).put("alias", alias).done());
  // Only success or failure is kept; whatever the host returns in its result is dropped.
  return raw ? base::Error() : raw.error();
}

base::Result<RoutingBindResult> BindRouting(SDK& sdk, const base::Ctx& ctx, const std::string& routingKey,
                                            const std::string& chainID) {
  return callRecord<RoutingBindResult>(sdk, ctx, "routing.bind",
                                       Encoder().put("routing_key", routingKey).put("chain_id", chainID).done());
}

base::Result<RoutingResolveResult> ResolveRouting(SDK& sdk, const base::Ctx& ctx, const std::string& routingKey) {
  return callRecord<RoutingResolveResult>(sdk, ctx, "routing.resolve",
                                          Encoder().put("routing_key", routingKey).done());
}

// The callback runs on the thread that delivers the answer, often the connection's read loop, so
// it must not block. In particular it must not call the waiting wrappers here: on the read loop,
// their answer could not be read while they wait for it.
void ResolveRoutingAsync(SDK& sdk, const base::Ctx& ctx, const std::string& routingKey,
                         std::function<void(base::Result<RoutingResolveResult>)> done) {
  // This function returns before the answer arrives, so the lambda owns the callback and captures
  // none of the reference parameters, which may be gone by then.
  sdk.callHostAsync(ctx, "routing.resolve", Encoder().put("routing_key", routingKey).done(),
                    [done = std::move(done)](base::Result<Json> raw) {
                      done(decoded<RoutingResolveResult>(std::move(raw), [](const Json& j, RoutingResolveResult& out) {
                        return decodePayload(j, out);
                      }));
                    });
}

base::Result<RoutingUnbindResult> UnbindRouting(SDK& sdk, const base::Ctx& ctx, const std::string& routingKey,
                                                const std::string& expectedChainID) {
  // The expected chain travels with the request and the host does the comparing. A mismatch
  // arrives as a successful result with its flag set, so look at unbound and mismatch as well as
  // the error.
  auto params = Encoder().put("routing_key", routingKey).put("expected_chain_id", expectedChainID).done();
  return callRecord<RoutingUnbindResult>(sdk, ctx, "routing.unbind", params);
}

base::Result<RoutingListResult> ListRouting(SDK& sdk, const base::Ctx& ctx, const std::string& cursor,
                                            int64_t limit) {
  return callPage<RoutingEntry>(sdk, ctx, "routing.list", Encoder().put("cursor", cursor).put("limit", limit).done(),
                                "routes");
}

base::Result<SkillListResult> ListSkills(SDK& sdk, const base::Ctx& ctx, const std::string& cursor, int64_t limit) {
  return callPage<SkillInfo>(sdk, ctx, "skill.list", Encoder().put("cursor", cursor).put("limit", limit).done(),
                             "skills");
}

base::Result<std::vector<ActiveSkill>> ListActiveSkills(SDK& sdk, const base::Ctx& ctx, const std::string& chainID) {
  return callList<ActiveSkill>(sdk, ctx, "skill.active.list", Encoder().put("chain_id", chainID).done(), "skills");
}

// The caller supplies the method name, so one function serves every skill change with this
// parameter shape. Two checks are needed: the Result tells whether the call worked, the record's
// success member whether the change did. A null answer gives success = false with an empty error
// text.
base::Result<SkillMutationResult> mutateSkills(SDK& sdk, const base::Ctx& ctx, const std::string& method,
                                               const std::string& chainID, const std::vector<std::string>& names) {
  return callRecord<SkillMutationResult>(sdk, ctx, method,
                                         Encoder().put("chain_id", chainID).put("names", names).done());
}

base::Result<std::vector<LLMChannelView>> LLMListChannels(SDK& sdk, const base::Ctx& ctx) {
  return callList<LLMChannelView>(sdk, ctx, "llm.channel.list", noParams(), "channels");
}

base::Result<std::vector<LLMModelView>> LLMListModels(SDK& sdk, const base::Ctx& ctx) {
  return callList<LLMModelView>(sdk, ctx, "llm.model.list", noParams(), "models");
}

base::Result<std::vector<LLMRouteView>> LLMListRoutes(SDK& sdk, const base::Ctx& ctx) {
  // "routing.list" also answers under "routes", but with RoutingEntry records; only the template
  // argument tells the two apart.
  return callList<LLMRouteView>(sdk, ctx, "llm.route.list", noParams(), "routes");
}

base::Result<std::vector<ModelConfigInfo>> ListModelConfigs(SDK& sdk, const base::Ctx& ctx) {
  return callList<ModelConfigInfo>(sdk, ctx, "llm.model.config.list", noParams(), "models");
}

base::Result<std::vector<ModelAssignmentInfo>> ListAssignments(SDK& sdk, const base::Ctx& ctx) {
  return callList<ModelAssignmentInfo>(sdk, ctx, "llm.assignment.list", noParams(), "assignments");
}

base::Result<Json> UpdateChannel(SDK& sdk, const base::Ctx& ctx, uint64_t channelID, const ChannelInput& input) {
  // Ordered params keep "id" in front of the channel's members.
  OJson params = OJson::object();
  params["id"] = channelID;
  // A named local, because items() refers to the object it is called on and a temporary could be
  // gone before the loop runs. Absent optionals are in it as null and an empty API key as empty
  // text, so unset members are sent too.
  OJson members = toJSON(input);
  // Values are moved out, leaving the local copy hollow. With channelID 7 and name "a" the params
  // start as {"id": 7, "name": "a"}.
  for (auto& [k, v] : members.items()) params[k] = std::move(v);
  // The raw result is returned without decoding, so it may be null on success.
  return sdk.callHost(ctx, "llm.channel.update", params);
}

}  // namespace pluginsdk
