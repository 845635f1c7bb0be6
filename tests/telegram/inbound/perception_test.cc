/*
 * Checks how a Telegram message, given as JSON, becomes the record the host receives. The table
 * tests take the steps one at a time (type, mentions, content parts, chat context, uid), and the
 * tests after them check the assembled record and the chat and user filter in front of it. Where a
 * step can yield nothing, its empty result is turned into JSON null, so one table holds both
 * outcomes. The last two tests push large updates through the plugin's own process, wait until the
 * host side shows that the update was dealt with, and only then read the peak memory from /proc,
 * which ties them to Linux.
 */
#include "telegram/inbound/perception.h"

#include <fstream>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "support/plugin_rig.h"
#include "support/test_helpers.h"

namespace telegram {
namespace {

using base::Json;

using testsupport::parse;

// Many rows hold two kinds at once to fix which rule is asked first: reordering the rules would,
// for instance, turn a venue into a plain location. The rules also differ in what counts as
// present. A poll counts even when null, while an empty photo list or an empty new title does not,
// and such a message falls through to "text". Only a value that is no object is "unknown".
TEST(DetectMessageTypeTest, FirstRuleWins) {
  struct Case {
    const char* message;
    const char* want;
  };
  const Case cases[] = {
      {R"(null)", "unknown"},
      {R"("text")", "unknown"},
      {R"({"text":"hi"})", "text"},
      {R"({"poll":null,"text":"x"})", "poll"},  // present, whatever its value
      {R"({"contact":{},"location":{}})", "contact"},
      {R"({"venue":{},"location":{}})", "venue"},  // a venue also has "location"
      {R"({"location":{}})", "location"},
      {R"({"dice":{"emoji":"🎲"}})", "dice"},
      {R"({"sticker":{},"photo":[{}]})", "sticker"},
      {R"({"photo":[{"file_id":"a"}],"document":{}})", "image"},
      {R"({"photo":[]})", "text"},
      {R"({"photo":"p"})", "text"},
      {R"({"animation":{},"document":{}})", "animation"},  // an animation also has "document"
      {R"({"video_note":{},"video":{}})", "video_note"},
      {R"({"video":{}})", "video"},
      {R"({"voice":{}})", "audio"},
      {R"({"audio":{}})", "audio"},
      {R"({"document":{}})", "file"},
      {R"({"new_chat_members":[{}]})", "new_chat_members"},
      {R"({"new_chat_members":[]})", "text"},
      {R"({"left_chat_member":{}})", "left_chat_member"},
      {R"({"new_chat_title":"T"})", "new_chat_title"},
      {R"({"new_chat_title":""})", "text"},
      {R"({"pinned_message":{}})", "pinned_message"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detectMessageTypeFromMap(parse(c.message)), c.want) << c.message;
  }
}

// The result names the other people mentioned, and only when the bot is not among them: one
// mention of the bot empties the whole list, as in the first row.
TEST(DetectMentionsTest, OthersWithoutTheBot) {
  struct Case {
    const char* name;
    const char* message;
    // May come with or without "@" and in any case. An empty name matches nobody, so "@MyBot" is
    // then reported like any other user.
    const char* bot;
    // Names joined by ", " in the order of the entities, not of the text. A user with a username
    // is written with "@", one known only by first name without it.
    const char* want;
  };
  // Offsets count UTF-16 units, not bytes or characters. In "你好 @bob" the "@" is unit 3 although
  // it is byte 7; in "😀 @carol" the emoji takes units 0 and 1 and the space unit 2, so "@" is
  // again 3. A span from unit 1 of "😀x" starts in the middle of the emoji, and the half that is
  // left becomes U+FFFD. An empty span may start at the very end of the text (offset 2 in "@a")
  // but not beyond it (offset 3), so only one "@" comes out.
  const Case cases[] = {
      {"bot among others", R"({"text":"@alice hi @MyBot","entities":[
          {"type":"mention","offset":0,"length":6},{"type":"mention","offset":10,"length":6}]})",
       "mybot", ""},
      {"others only", R"({"text":"@alice hi","entities":[{"type":"mention","offset":0,"length":6}]})", "mybot",
       "@alice"},
      {"no entities", R"({"text":"@alice hi"})", "mybot", ""},
      {"offsets count UTF-16 units after Chinese", R"({"text":"你好 @bob 看看","entities":[
          {"type":"mention","offset":3,"length":4}]})",
       "mybot", "@bob"},
      {"a surrogate pair counts twice", R"({"text":"😀 @carol hi","entities":[
          {"type":"mention","offset":3,"length":6}]})",
       "mybot", "@carol"},
      {"text mention without username", R"({"text":"Dave look","entities":[
          {"type":"text_mention","offset":0,"length":4,"user":{"id":5,"first_name":"Dave"}}]})",
       "mybot", "Dave"},
      {"text mention of the bot", R"({"text":"x","entities":[
          {"type":"text_mention","user":{"username":"MYBOT"}},{"type":"mention","offset":0,"length":1}]})",
       "mybot", ""},
      {"joined in order", R"({"text":"@alice and Eve","entities":[
          {"type":"mention","offset":0,"length":6},{"type":"text_mention","user":{"username":"eve_x"}}]})",
       "mybot", "@alice, @eve_x"},
      {"bad entities are skipped", R"({"text":"@alice","entities":[
          5,{"type":"mention","offset":3,"length":10},{"type":"mention","offset":-1,"length":2},
          {"type":"bold","offset":0,"length":6},{"type":"text_mention","user":"u"}]})",
       "mybot", ""},
      {"caption entities when there are no entities", R"({"caption":"@zed pic","entities":[],
          "caption_entities":[{"type":"mention","offset":0,"length":4}]})",
       "mybot", "@zed"},
      {"bot name with @ and any case", R"({"text":"@MyBot","entities":[{"type":"mention","offset":0,"length":6}]})",
       "@MyBot", ""},
      {"unknown bot name", R"({"text":"@MyBot","entities":[{"type":"mention","offset":0,"length":6}]})", "",
       "@MyBot"},
      {"mistyped entities", R"({"text":"@a","entities":"x","caption_entities":{"a":1}})", "mybot", ""},
      {"out of order, named in the entities' order", R"({"text":"@amy @bob","entities":[
          {"type":"mention","offset":5,"length":4},{"type":"mention","offset":0,"length":4}]})",
       "mybot", "@bob, @amy"},
      {"cut inside a surrogate pair", R"({"text":"😀x","entities":[{"type":"mention","offset":1,"length":2}]})",
       "mybot", "@\xEF\xBF\xBDx"},
      {"empty at the very end, then past it", R"({"text":"@a","entities":[
          {"type":"mention","offset":2,"length":0},{"type":"mention","offset":3,"length":0}]})",
       "mybot", "@"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detectMentions(parse(c.message), c.bot), c.want) << c.name;
  }
}

// The order of the parts is the function's own and does not follow the message: the text comes
// first, and in the mistyped row the file precedes the location although the message names the
// location earlier. Text alone yields no parts.
TEST(BuildContentPartsTest, PartsInOrder) {
  struct Case {
    const char* name;
    const char* message;
    // Passed beside the message as an argument of its own. Rows that have both this text and
    // something else to show expect a leading text part; the photo also repeats it as its caption,
    // the video note does not.
    const char* text;
    const char* want;  // "null": no parts
  };
  // Values are converted where that is possible and dropped where not: a duration of 3.7 becomes 3
  // and "4" becomes 4, a file_id of 7 becomes "7", while a width of 0, a file size of -5 and a
  // latitude given as text disappear. A member that should be an object but is not gives no part,
  // as with the video "v". An object without a file_id still gives its part, with an empty id.
  const Case cases[] = {
      {"plain text", R"({"text":"hi"})", "hi", "null"},
      {"nothing", R"({})", "", "null"},
      {"photo with caption: largest size", R"({"caption":"look","photo":[
          {"file_id":"small","width":90,"height":60},{"file_id":"big","width":1280,"height":853}]})",
       "look",
       R"([{"type":"text","text":"look","format":"plain"},
           {"type":"image","file_id":"big","width":1280,"height":853,"caption":"look"}])"},
      {"photo without sizes or id", R"({"photo":[{"width":0}]})", "", R"([{"type":"image","file_id":""}])"},
      {"animation with its document", R"({"animation":{"file_id":"an","duration":3.7},
          "document":{"file_id":"an","file_name":"a.mp4","mime_type":"video/mp4","file_size":1000000}})",
       "",
       R"([{"type":"video","file_id":"an","mime_type":"video/mp4","duration":3},
           {"type":"file","file_id":"an","file_name":"a.mp4","mime_type":"video/mp4","file_size":1000000}])"},
      {"venue: one location part", R"({"venue":{"title":"x"},"location":{"latitude":52.5,"longitude":13.4}})",
       "", R"([{"type":"location","latitude":52.5,"longitude":13.4}])"},
      {"dice alone is content", R"({"dice":{"emoji":"🎲","value":4}})", "",
       R"([{"type":"dice","emoji":"🎲"}])"},
      {"dice without emoji", R"({"dice":{"value":4}})", "", "null"},
      {"sticker", R"({"sticker":{"file_id":"st","emoji":"😀"}})", "",
       R"([{"type":"sticker","file_id":"st","emoji":"😀"}])"},
      {"video note has no caption", R"({"caption":"c","video_note":{"file_id":"vn","duration":5}})", "c",
       R"([{"type":"text","text":"c","format":"plain"},
           {"type":"video","file_id":"vn","mime_type":"video/mp4","duration":5}])"},
      {"voice and audio", R"({"voice":{"file_id":"v","duration":"4","mime_type":"audio/ogg"},
          "audio":{"file_id":7,"mime_type":""}})",
       "",
       R"([{"type":"voice","file_id":"v","is_voice_note":true,"duration":4,"mime_type":"audio/ogg"},
           {"type":"audio","file_id":"7"}])"},
      {"contact", R"({"contact":{"first_name":"Ann","phone_number":"+49 1"}})", "",
       R"([{"type":"contact","first_name":"Ann","phone":"+49 1"}])"},
      {"mistyped members", R"({"video":"v","location":{"latitude":"52"},"contact":[1],"document":{"file_size":-5}})",
       "", R"([{"type":"file","file_id":""},{"type":"location"}])"},
      {"poll: question and option texts", R"({"poll":{"id":"p1","question":"Lunch?","options":[
          {"text":"Pizza","voter_count":3},{"text":"Soup","voter_count":0},{"voter_count":1},"x"],"total_voter_count":4}})",
       "", R"([{"type":"poll","question":"Lunch?","options":["Pizza","Soup"]}])"},
      {"poll of wrong types", R"({"poll":{"question":5,"options":"a"}})", "",
       R"([{"type":"poll","question":"","options":[]}])"},
      // Kinds no part reads are named, the first of them only.
      {"story alone", R"({"story":{"chat":{"id":1},"id":9}})", "", R"([{"type":"unsupported","kind":"story"}])"},
      {"checklist", R"({"checklist":{"title":"t","tasks":[]}})", "", R"([{"type":"unsupported","kind":"checklist"}])"},
      {"giveaway", R"({"giveaway":{}})", "", R"([{"type":"unsupported","kind":"giveaway"}])"},
      {"paid media with its caption", R"({"caption":"pay","paid_media":{"star_count":5}})", "pay",
       R"([{"type":"text","text":"pay","format":"plain"},{"type":"unsupported","kind":"paid_media"}])"},
      {"game", R"({"game":{"title":"g"}})", "", R"([{"type":"unsupported","kind":"game"}])"},
      {"invoice", R"({"invoice":{"title":"i"}})", "", R"([{"type":"unsupported","kind":"invoice"}])"},
      {"a read kind wins over an unread one", R"({"story":{},"location":{"latitude":1,"longitude":2}})", "",
       R"([{"type":"location","latitude":1,"longitude":2}])"},
  };
  for (const auto& c : cases) {
    auto got = buildContentParts(parse(c.message), c.text);
    // A missing result becomes null here, which is not equal to an empty array. A function that
    // returned an empty list instead of no list would fail the "null" rows.
    EXPECT_EQ(got.value_or(Json()), parse(c.want)) << c.name;
  }
}

// Only a missing chat yields no context. Members of the wrong type fall back to the default or are
// left out, so a chat type of 7 reads as "private" and a title of 3 vanishes.
TEST(BuildChatContextTest, Members) {
  struct Case {
    const char* name;
    const char* chat;
    const char* message;
    const char* want;
  };
  // thread_id is always there and always text: 9 becomes "9", and both a missing id and 0 become
  // "". A title is kept even when it is empty, as in the topic row, so an empty title and no title
  // stay distinguishable. A channel has a negative id like a group but does not count as one.
  const Case cases[] = {
      {"no chat", R"(null)", R"({})", "null"},
      {"type missing is private", R"({"id":5})", R"({})",
       R"({"chat_id":"5","chat_type":"private","is_group_chat":false,"is_topic_message":false,"thread_id":""})"},
      {"channel is no group", R"({"id":-100,"type":"channel","title":"News"})", R"({"message_thread_id":0})",
       R"({"chat_id":"-100","chat_type":"channel","is_group_chat":false,"is_topic_message":false,
           "chat_title":"News","thread_id":""})"},
      {"forum topic", R"({"id":-42,"type":"supergroup","title":"","username":"grp"})",
       R"({"is_topic_message":true,"message_thread_id":9})",
       R"({"chat_id":"-42","chat_type":"supergroup","is_group_chat":true,"is_topic_message":true,
           "chat_title":"","chat_username":"grp","thread_id":"9"})"},
      {"mistyped", R"({"id":-42,"type":7,"title":3})", R"({"is_topic_message":"yes"})",
       R"({"chat_id":"-42","chat_type":"private","is_group_chat":false,"is_topic_message":false,"thread_id":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildChatContext(parse(c.chat), parse(c.message)).value_or(Json()), parse(c.want)) << c.name;
  }
}

TEST(NativeMessageUIDTest, EditsGetRevisions) {
  EXPECT_EQ(nativeMessageUID("-42", 7, false, 0), "telegram:-42:7");
  EXPECT_EQ(nativeMessageUID("-42", 7, true, 1700000500), "telegram:-42:7:edited:1700000500");
  // Without a chat id or a message id there is nothing stable to build on, so the result is empty,
  // even for an edit with a date. FallbacksForMissingMembers below shows the time-based uid a
  // record gets when its message has no id.
  EXPECT_EQ(nativeMessageUID("", 7, false, 0), "");
  EXPECT_EQ(nativeMessageUID("-42", 0, true, 5), "");

  // Without an edit date each edit gets the current time: two edits differ.
  std::string a = nativeMessageUID("-42", 7, true, 0);
  std::string b = nativeMessageUID("-42", 7, true, 0);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The rest of the uid is the time and cannot be compared exactly.
  EXPECT_EQ(a.rfind("telegram:-42:7:edited:", 0), 0u) << a;
  EXPECT_NE(a, b);
}

// The complete record of a text message in a forum topic, member by member.
TEST(BuildMessagePerceptionTest, TextMessageRecord) {
  // The sender id is written as 5550001.0 on purpose: it has to come out as "5550001", without a
  // decimal point or exponent. The mention members are absent from the expected record because the
  // text names nobody.
  Json message = parse(R"({
    "message_id": 77, "date": 1700000000, "text": "hello there",
    "chat": {"id": -1001234567890, "type": "supergroup", "title": "Team", "username": "team_chat"},
    "from": {"id": 5550001.0, "is_bot": false, "first_name": "Alice", "username": "Alice_W"},
    "message_thread_id": 9, "is_topic_message": true,
    "reply_to_message": {"message_id": 70, "text": "earlier"}})");
  auto record = buildMessagePerception(message, 901, false, "mybot");
  ASSERT_TRUE(record);

  // Compared as a whole, so an extra member fails the test just as a missing one does; anyone who
  // adds a member to the record has to add it here. Ids are text, except that raw_data keeps
  // update_id and thread_id as numbers. For a message of text alone, content is the plain string
  // and not an object with parts, and raw_update equals the message because there are no media
  // members to leave out.
  Json want = {
      {"source", "telegram"},
      {"platform", "telegram"},
      {"type", "text"},
      {"message_type", "text"},
      {"sender", "5550001"},
      {"user_id", "5550001"},
      {"platform_user_id", "5550001"},
      {"chat_id", "-1001234567890"},
      {"platform_chat_id", "-1001234567890"},
      {"content", "hello there"},
      {"text", "hello there"},
      {"message_uid", "telegram:-1001234567890:77"},
      {"timestamp", base::formatRFC3339(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)))},
      {"chat_context", parse(R"({"chat_id":"-1001234567890","chat_type":"supergroup","is_group_chat":true,
                                 "is_topic_message":true,"chat_title":"Team","chat_username":"team_chat",
                                 "thread_id":"9"})")},
      {"raw_data", {{"update_id", 901},
                    {"message_id", "77"},
                    {"chat", message["chat"]},
                    {"from_user", message["from"]},
                    {"date", 1700000000},
                    {"is_edited", false},
                    {"raw_update", message},
                    {"thread_id", 9},
                    {"bot_username", "mybot"}}},
      {"reply_to", "70"},
      {"reply_to_text", "earlier"},
      {"username", "Alice_W"},
      {"user_name", "Alice"},
  };
  EXPECT_EQ(*record, want) << record->dump(2);
}

// What a reply says about the message it answers.
TEST(BuildMessagePerceptionTest, ReplyMembers) {
  // The limit counts characters, not bytes: "é" takes two bytes, so this text has 1001 characters
  // in 2002 bytes. One character over the limit is enough to cut it, and the ellipsis counts
  // towards the 1000, which leaves 999 of the "é".
  std::string long1001;
  for (int i = 0; i < 1001; ++i) long1001 += "é";
  std::string cut;
  for (int i = 0; i < 999; ++i) cut += "é";
  cut += "…";
  // Each emoji takes 4 bytes in UTF-8 and 2 units in UTF-16, so a limit counted in either would
  // cut this text. It has to stay whole at exactly 1000 characters.
  std::string exactly1000;
  for (int i = 0; i < 1000; ++i) exactly1000 += "😀";
  struct Case {
    const char* name;
    Json reply;  // members merged into the message
    Json want;   // the reply members of the record (null: absent)
  };
  // The rows fix the order of the sources: text is taken where there is one and otherwise the
  // caption, a username before a first name, and an empty username counts as none. The quote is
  // read from the message itself and not from the replied message, so it survives when
  // reply_to_message is missing.
  const Case cases[] = {
      {"text, username", {{"reply_to_message", {{"message_id", 5}, {"text", "hi"}, {"from", {{"username", "bob"}, {"first_name", "Bob"}}}}}},
       {{"reply_to_text", "hi"}, {"reply_to_from", "bob"}}},
      {"caption, first name", {{"reply_to_message", {{"message_id", 5}, {"caption", "pic"}, {"from", {{"first_name", "Bob"}, {"username", ""}}}}}},
       {{"reply_to_text", "pic"}, {"reply_to_from", "Bob"}}},
      {"quote", {{"reply_to_message", {{"message_id", 5}, {"text", "a long line"}}}, {"quote", {{"text", "long"}, {"position", 2}}}},
       {{"reply_to_text", "a long line"}, {"reply_to_quote", "long"}}},
      {"empty members are left out", {{"reply_to_message", {{"message_id", 5}, {"text", ""}, {"from", {{"id", 1}}}}}, {"quote", {{"text", ""}}}},
       Json::object()},
      {"a long text is cut to 1000 characters", {{"reply_to_message", {{"message_id", 5}, {"text", long1001}}}},
       {{"reply_to_text", cut}}},
      {"1000 characters stay whole", {{"reply_to_message", {{"message_id", 5}, {"text", exactly1000}}}},
       {{"reply_to_text", exactly1000}}},
      {"a quote of another chat's message", {{"quote", {{"text", "q"}}}, {"external_reply", {{"origin", {}}}}},
       {{"reply_to_quote", "q"}}},
      {"mistyped", {{"reply_to_message", "x"}, {"quote", "y"}}, Json::object()},
  };
  for (const auto& c : cases) {
    Json message = parse(R"({"message_id":9,"date":1,"text":"yes","chat":{"id":1,"type":"private"},"from":{"id":2}})");
    // The base message has no reply members of its own, so whatever appears in the record comes
    // from the row.
    message.update(c.reply);
    auto record = buildMessagePerception(message, 1, false, "");
    ASSERT_TRUE(record) << c.name;
    Json got = Json::object();
    // Only members that are present are copied, so an empty or null member would differ from an
    // absent one and fail the row. reply_to is not compared here; the full record above covers it.
    for (const char* key : {"reply_to_text", "reply_to_quote", "reply_to_from"}) {
      if (record->contains(key)) got[key] = (*record)[key];
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(BuildMessagePerceptionTest, MediaMessage) {
  // photo and media_group_id are the two members that the raw copy further down must not contain.
  // The empty first name is there to show that it produces no user_name.
  Json message = parse(R"({
    "message_id": 8, "date": 1700000000, "edit_date": 1700000300, "caption": "look", "media_group_id": "g1",
    "chat": {"id": 12, "type": "private"},
    "from": {"id": 12, "first_name": ""},
    "photo": [{"file_id": "small", "width": 90, "height": 60}, {"file_id": "big", "width": 1280, "height": 853}]})");
  // The edited flag is an argument and not derived from edit_date; the empty last argument stands
  // for an unknown bot name.
  auto record = buildMessagePerception(message, 3, true, "");
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["type"], "image");
  EXPECT_EQ((*record)["text"], "look");
  // The revision is the edit date, 1700000300, and not the date of the message, which ends in 000.
  EXPECT_EQ((*record)["message_uid"], "telegram:12:8:edited:1700000300");
  // The caption becomes part 0 and the photo part 1, so the index below depends on the text coming
  // first.
  EXPECT_EQ((*record)["content"]["parts"].size(), 2u);
  EXPECT_EQ((*record)["content"]["parts"][1]["file_id"], "big");
  // The raw copy leaves out the media members; no bot name, no user names.
  EXPECT_EQ((*record)["raw_data"]["raw_update"],
            parse(R"({"message_id":8,"date":1700000000,"edit_date":1700000300,"caption":"look",
                      "chat":{"id":12,"type":"private"},"from":{"id":12,"first_name":""}})"));
  EXPECT_EQ((*record)["raw_data"]["is_edited"], true);
  for (const char* absent : {"reply_to", "username", "user_name"}) EXPECT_FALSE(record->contains(absent)) << absent;
  EXPECT_FALSE((*record)["raw_data"].contains("bot_username"));
  EXPECT_FALSE((*record)["raw_data"].contains("thread_id"));
}

// The text mentions only @alice, so in a group the bot counts as not mentioned. In a private chat
// or a channel the same entities must leave no trace.
TEST(BuildMessagePerceptionTest, MentionMembersOnlyInGroups) {
  struct Case {
    const char* chatType;
    bool wantMembers;
  };
  const Case cases[] = {{"supergroup", true}, {"group", true}, {"private", false}, {"channel", false}};
  for (const auto& c : cases) {
    Json message = parse(R"({"message_id":1,"date":1,"text":"@alice hi",
                             "entities":[{"type":"mention","offset":0,"length":6}]})");
    // The message has no sender, and a record is built all the same; only the chat is
    // indispensable, as the fallback test below shows.
    message["chat"] = {{"id", -42}, {"type", c.chatType}};
    auto record = buildMessagePerception(message, 1, false, "mybot");
    ASSERT_TRUE(record);
    // The two members stand both in chat_context and in raw_data, and the copies have to agree.
    for (const char* part : {"chat_context", "raw_data"}) {
      const Json& m = (*record)[part];
      if (c.wantMembers) {
        EXPECT_EQ(m["not_mentioned"], true) << c.chatType << " " << part;
        EXPECT_EQ(m["mentioned"], "@alice") << c.chatType << " " << part;
      } else {
        EXPECT_FALSE(m.contains("not_mentioned")) << c.chatType << " " << part;
        EXPECT_FALSE(m.contains("mentioned")) << c.chatType << " " << part;
      }
    }
  }
}

TEST(BuildMessagePerceptionTest, FallbacksForMissingMembers) {
  // No record at all without a chat id: once the chat is missing, once it has no id, and once the
  // message is not even an object.
  EXPECT_FALSE(buildMessagePerception(parse(R"({"text":"x"})"), 1, false, ""));
  EXPECT_FALSE(buildMessagePerception(parse(R"({"chat":{"type":"group"},"text":"x"})"), 1, false, ""));
  EXPECT_FALSE(buildMessagePerception(parse(R"("not a message")"), 1, false, ""));

  // No message id: the id ends in the current time in nanoseconds; no date:
  // the current time.
  int64_t before = timeNowUnixNano();
  auto record = buildMessagePerception(parse(R"({"chat":{"id":5},"from":{"id":6},"sticker":{}})"), 1, false, "");
  // The clock is read before and after the call, so the time inside the uid must lie between the
  // two readings, however slow the machine is.
  int64_t after = timeNowUnixNano();
  ASSERT_TRUE(record);
  std::string uid = (*record)["message_uid"];
  // Chat id, sender id and message type stand in for the missing message id, followed by the time.
  const std::string prefix = "telegram:5:6:sticker:";
  // This must stop the test on failure: the code below cuts the uid at the prefix length and
  // parses the rest as a number, which would throw on other text.
  ASSERT_EQ(uid.rfind(prefix, 0), 0u) << uid;
  int64_t nanos = std::stoll(uid.substr(prefix.size()));
  EXPECT_GE(nanos, before);
  EXPECT_LE(nanos, after);
  std::chrono::system_clock::time_point ts;
  ASSERT_TRUE(base::parseRFC3339((*record)["timestamp"].get<std::string>(), &ts));
  // A loose bound, since the timestamp is compared with a clock reading taken later.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - ts), std::chrono::minutes(1));
  // The raw data do not hide the gap: the date stays null although the timestamp was filled with
  // the current time, and the message id is empty although a uid was made up.
  EXPECT_TRUE((*record)["raw_data"]["date"].is_null());
  EXPECT_TRUE((*record)["raw_data"]["from_user"].is_object());
  EXPECT_EQ((*record)["raw_data"]["message_id"], "");
}

TEST(BuildPerceptionTest, AllowListAndIgnoredUsers) {
  // Both settings are text. The user list is split at commas, and names are compared without
  // regard to case, so "Alice" also stops "ALICE". The "@" stays part of an entry.
  testsupport::PluginRig rig(Json{{"allowed_chats", "-42"}, {"ignored_users", "Alice, @Bob"}});
  struct Case {
    const char* name;
    const char* message;
    bool wantRecord;
  };
  // The refused rows break one condition each: the wrong chat, an ignored sender or no chat at
  // all. With an allow list set, a message without a chat gets no record either.
  const Case cases[] = {
      {"allowed chat", R"({"message_id":1,"chat":{"id":-42},"from":{"id":1,"username":"carol"},"text":"hi"})", true},
      {"other chat", R"({"message_id":1,"chat":{"id":-43},"from":{"id":1,"username":"carol"},"text":"hi"})", false},
      {"ignored user, any case", R"({"message_id":1,"chat":{"id":-42},"from":{"id":1,"username":"ALICE"},"text":"hi"})",
       false},
      // "@bob" in the setting never matches: Telegram names come without "@".
      {"@ in the setting", R"({"message_id":1,"chat":{"id":-42},"from":{"id":1,"username":"bob"},"text":"hi"})", true},
      {"no chat", R"({"message_id":1,"from":{"id":1},"text":"hi"})", false},
  };
  for (const auto& c : cases) {
    auto record = buildPerception(*rig.plugin, base::Context::background(), parse(c.message), 1, false);
    EXPECT_EQ(record.has_value(), c.wantRecord) << c.name;
  }
}

// The peak resident memory of a process in KiB (VmHWM), 0 when unknown.
long peakRSSKiB(int pid) {
  // If the process is gone, the file does not open, the loop ends at once and the result is 0.
  // Callers must therefore check for a value above 0, or an unknown peak would pass as a small
  // one.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // "VmHWM:" is 6 characters long. stol skips the blanks after it and stops at the unit, so
    // "VmHWM:   81234 kB" gives 81234.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

// A 64 KiB group message with 1,500 "mention" entities that each span the
// whole text: the mention data stays linear in the message (an entity longer
// than "@" and a 32-character user name names nobody), the real mention is
// still reported, and the process's peak memory stays small (it was 785 MiB).
TEST(PerceptionEndToEndTest, OverlongMentionEntitiesStayLinear) {
  constexpr size_t kTextBytes = 64 * 1024;
#ifdef PLUGIN_SANITIZED
  // Shadow memory and the freed-memory quarantine add a large fixed cost.
  constexpr long kPeakBoundKiB = 384 * 1024;
#else
  // Copying the span of every overlong entity just once would take 1,500 times 64 KiB, about 94
  // MiB, which uses up nearly the whole 96 MiB before the process's own needs are counted.
  constexpr long kPeakBoundKiB = 96 * 1024;
#endif
  testsupport::BinaryRig rig;
  rig.start();
  // The plugin must already be polling, so that its start-up is over before the large update is
  // queued.
  ASSERT_TRUE(rig.api.waitForRequests("getUpdates", 1));
  // "@alice " takes 7 bytes, so the text is exactly 65,536 bytes long. It is plain ASCII, which
  // makes bytes and UTF-16 units the same, and an entity of length kTextBytes ends exactly at its
  // end.
  std::string text = "@alice " + std::string(kTextBytes - 7, 'a');
  Json entities = Json::array({{{"type", "mention"}, {"offset", 0}, {"length", 6}}});
  for (int i = 0; i < 1500; ++i) {
    entities.push_back({{"type", "mention"}, {"offset", 0}, {"length", kTextBytes}});
  }
  rig.api.pushUpdate({{"message", {{"message_id", 1}, {"date", 1700000000}, {"text", text}, {"entities", entities},
                                   {"chat", {{"id", -100}, {"type", "supergroup"}}}, {"from", {{"id", 3}}}}}});
  ASSERT_TRUE(rig.host->waitForRequest("perception.emit", 1, std::chrono::seconds(30)));
  Json record = rig.emitted().at(0);
  // Exact equality shows both halves of the rule: the real mention is kept, and the 1,500 long
  // ones add no name.
  EXPECT_EQ(record["chat_context"]["mentioned"], "@alice");
  EXPECT_EQ(record["raw_data"]["mentioned"], "@alice");
  EXPECT_EQ(record["raw_data"]["not_mentioned"], true);
  // VmHWM is a high-water mark that does not fall when memory is freed, so reading it after the
  // record has arrived still includes the peak of building it. The process has to be alive at this
  // point.
  long peak = peakRSSKiB(rig.host->pid());
  std::cout << "peak RSS of the plugin: " << peak << " KiB\n";
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, kPeakBoundKiB);
}

// A 48 MiB text message in a group, with a mention: the record is built
// (it holds the text three times) and refused by the bus, whose frames hold
// at most 16 MiB, and the plugin's peak memory stays within a small
// multiple of the update: the body is read into one buffer of its announced
// length, its long string is decoded once and moved into the tree, the
// mention is found without converting the text, and the refused record is
// not encoded past the frame limit (it was 15 times the update, then 10).
TEST(PerceptionEndToEndTest, PeakMemoryIsASmallMultipleOfTheUpdate) {
#ifdef PLUGIN_SANITIZED_THREAD
  // The macro returns from the test, so nothing below it runs in such a build.
  GTEST_SKIP() << "TSan's shadow memory is several times the program's own";
#endif
  constexpr long kTextKiB = 48 * 1024;
#ifdef PLUGIN_SANITIZED
  // 8 times 48 MiB plus 384 MiB makes 768 MiB. The factor covers what grows with the update, the
  // fixed part what the sanitizer adds.
  constexpr long kPeakBoundKiB = 8 * kTextKiB + 384 * 1024;
#else
  // 5 times 48 MiB is 240 MiB. The three copies of the text in the record take 144 MiB of it,
  // which leaves 96 MiB for everything else, so two further full copies alive at the same time
  // would break the bound.
  constexpr long kPeakBoundKiB = 5 * kTextKiB;
#endif
  testsupport::BinaryRig rig;
  rig.start();
  ASSERT_TRUE(rig.api.waitForRequests("getUpdates", 1));
  // "@bob " takes 5 bytes, so the text is exactly 48 MiB.
  std::string text = "@bob " + std::string(kTextKiB * 1024 - 5, 'x');
  rig.api.pushUpdate({{"message", {{"message_id", 1}, {"date", 1700000000}, {"text", text},
                                   {"entities", {{{"type", "mention"}, {"offset", 0}, {"length", 4}}}},
                                   {"chat", {{"id", -100}, {"type", "supergroup"}}}, {"from", {{"id", 3}}}}}});
  // clear() alone keeps the buffer, so shrink_to_fit() asks for the 48 MiB back. This relieves
  // only the test's own process; the measured peak belongs to the plugin's.
  text.clear();
  text.shrink_to_fit();
  // The refused record never becomes a request to the host, so the log line is the sign that the
  // attempt is over. Reading the peak earlier could miss its highest point.
  ASSERT_TRUE(rig.host->waitForStderr("pluginsdk.emit_failed", std::chrono::seconds(60)));
  ASSERT_TRUE(rig.host->waitForStderr("has_routing_hint"));
  long peak = peakRSSKiB(rig.host->pid());
  std::cout << "peak RSS of the plugin for a " << kTextKiB << " KiB update: " << peak << " KiB\n";
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, kPeakBoundKiB);
  // The plugin goes on.
  rig.api.pushUpdate({{"message", {{"message_id", 2}, {"date", 1700000000}, {"text", "small"},
                                   {"chat", {{"id", -100}, {"type", "supergroup"}}}, {"from", {{"id", 3}}}}}});
  // Waiting for the first request and then finding "small" at index 0 shows two things: the plugin
  // survived the refusal, and no part of the large record reached the host before.
  ASSERT_TRUE(rig.host->waitForRequest("perception.emit", 1, std::chrono::seconds(30)));
  EXPECT_EQ(rig.emitted().at(0)["text"], "small");
}

}  // namespace
}  // namespace telegram
