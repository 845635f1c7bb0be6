/*
 * Turns a perception, given as JSON, into what the simulated agent says and does: the chain that
 * replies, the transmission to send and the timed events that show the work. The functions keep no
 * state and publish nothing themselves; they return values for the caller to send. The describe
 * functions turn the same JSON into one-line summaries, and describeTransmission reads back the
 * layout that echoTransmission writes, so a change of field names has to be made in both.
 */
#include "echo_agent.h"

#include <filesystem>

#include "transcript.h"

namespace hostsim {
namespace {

using base::Json;
using base::member;
using base::toString;

// The base names of the files listed in the perception's "media_files".
std::vector<std::string> downloadedFiles(const Json& perception) {
  std::vector<std::string> out;
  const Json& files = member(perception, "media_files");
  if (!files.is_array()) return out;
  for (const auto& f : files) {
    std::string path = toString(member(f, "path"));
    // Only the last path component is shown: "/tmp/in/cat.jpg" becomes "cat.jpg". Entries without
    // a path are left out.
    if (!path.empty()) out.push_back(std::filesystem::path(path).filename().string());
  }
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

}  // namespace

std::string replyChain(const Json& perception, std::string_view mainChainID) {
  std::string hinted = toString(member(member(perception, "routing_hint"), "target_chain_id"));
  return hinted.empty() ? std::string(mainChainID) : hinted;
}

Json echoTransmission(const Json& perception, std::string_view chainID) {
  std::string text = toString(member(perception, "text"));
  // A message without text still gets an answer: type "photo" makes the body "**echo:** [photo]".
  if (text.empty()) text = "[" + toString(member(perception, "type")) + "]";
  std::string body = "**echo:** " + text;
  if (auto files = downloadedFiles(perception); !files.empty()) body += "\n_received: " + joined(files) + "_";

  Json target = {{"platform", "telegram"}, {"platform_chat_id", toString(member(perception, "chat_id"))}};
  // The user id is left out when empty, not sent as an empty string.
  if (std::string user = toString(member(perception, "user_id")); !user.empty()) target["platform_user_id"] = user;
  // Json::array makes the single part an element of a list, the form describeTransmission walks
  // through.
  Json message = {{"parts", Json::array({{{"type", "text"}, {"text", body}, {"format", "markdown"}}})},
                  {"metadata", {{"source_chain_id", std::string(chainID)}}}};
  return {{"target", target}, {"message", message}};
}

std::vector<AgentEvent> agentWork(const Json& perception, std::string_view chainID, std::string_view answer) {
  using std::chrono::milliseconds;
  const std::string chain(chainID);
  std::string text = toString(member(perception, "text"));
  std::string query = text.empty() ? "[" + toString(member(perception, "type")) + "]" : oneLine(text, 40);
  // The tool_call and tool_result nodes carry the same id, which ties the result to its call.
  // Message id 7 gives "hostsim-call-7".
  std::string callID = "hostsim-call-" + toString(member(perception, "message_id"));
  // Both helpers take the JSON by value, so they can add the chain id to it before moving it into
  // the event. Each event thus names its chain.
  auto stream = [&](milliseconds pause, Json piece) {
    piece["chain_id"] = chain;
    return AgentEvent{pause, "brain.llm.stream", std::move(piece)};
  };
  auto node = [&](milliseconds pause, Json data) {
    data["chain_id"] = chain;
    return AgentEvent{pause, "chain.node.appended", std::move(data)};
  };

  std::vector<AgentEvent> out;
  // The pauses of the five events before the answer add up to 0 + 150 + 300 + 300 + 900 = 1650 ms.
  out.push_back(node(milliseconds(0), {{"node_type", "thinking"}}));
  out.push_back(stream(milliseconds(150), {{"reasoning", "The user wrote to me. "}}));
  out.push_back(stream(milliseconds(300), {{"reasoning", "Let me search before I echo it."}}));
  out.push_back(node(milliseconds(300), {{"node_type", "tool_call"}, {"call_id", callID}, {"name", "search"},
                                         {"content", {{"name", "search"}, {"args", {{"query", query}}}}}}));
  out.push_back(node(milliseconds(900), {{"node_type", "tool_result"}, {"call_id", callID},
                                         {"content", {{"name", "search"}, {"success", true},
                                                      {"output", "3 results: the user said it first"}}}}));
  // The answer in pieces of three words, the spaces kept.
  std::string piece;
  int words = 0;
  for (char c : answer) {
    piece += c;
    // Spaces are counted, not words, and the counter moves only on a space. "one two three four
    // five" gives "one two three " and then "four five". Cutting just after a space also keeps
    // multi-byte UTF-8 characters whole, and text without spaces stays in one piece.
    if (c == ' ' && ++words == 3) {
      out.push_back(stream(milliseconds(200), {{"content", piece}}));
      piece.clear();
      words = 0;
    }
  }
  // Sends what is left after the last full group. An empty answer gives no content piece at all,
  // only the closing event.
  if (!piece.empty()) out.push_back(stream(milliseconds(200), {{"content", piece}}));
  out.push_back(stream(milliseconds(200), {{"done", true}}));
  return out;
}

std::string describePerception(const Json& perception) {
  std::string out = "perception " + toString(member(perception, "type"));
  std::string user = toString(member(perception, "username"));
  std::string name = toString(member(perception, "user_name"));
  // The username wins over the display name, and with neither the sender is left out of the line.
  if (!user.empty()) {
    out += " from @" + user;
  } else if (!name.empty()) {
    out += " from " + name;
  }
  out += " in chat " + toString(member(perception, "chat_id"));
  if (std::string text = toString(member(perception, "text")); !text.empty()) {
    out += ": " + base::quoteQ(oneLine(text, 60));
  }
  const Json& parts = member(member(perception, "content"), "parts");
  if (parts.is_array()) {
    std::vector<std::string> types;
    for (const auto& p : parts) types.push_back(toString(member(p, "type")));
    out += " · parts: " + joined(types);
  }
  if (auto files = downloadedFiles(perception); !files.empty()) out += " · downloaded: " + joined(files);
  // Eight characters are enough to tell the sample chains apart, such as "3f9a2b7c". A shorter id
  // is shown whole, since substr stops at the end of the string.
  if (std::string hint = toString(member(member(perception, "routing_hint"), "target_chain_id")); !hint.empty()) {
    out += " · chain hint " + hint.substr(0, 8);
  }
  return out;
}

std::string describeTransmission(const Json& params) {
  const Json& message = member(params, "message");
  std::string out = "transmission.send to chat " + toString(member(member(params, "target"), "platform_chat_id"));
  std::string chain = toString(member(member(message, "metadata"), "source_chain_id"));
  if (!chain.empty()) out += " from chain " + chain.substr(0, 8);
  const Json& parts = member(message, "parts");
  if (parts.is_array()) {
    for (const auto& p : parts) {
      std::string type = toString(member(p, "type"));
      // A text part adds its quoted, shortened text after a colon, while another type adds only
      // its name, such as " [image]".
      out += type == "text" ? ": " + base::quoteQ(oneLine(toString(member(p, "text")), 60)) : " [" + type + "]";
    }
  }
  return out;
}

}  // namespace hostsim
