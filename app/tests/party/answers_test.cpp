// The REST answers' readers and the user texts of failed calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "party/rest_answers.h"

using namespace party;

namespace {

TEST(RoomAnswer, ReadsWithDefaultsAndLists) {
  auto bare = read_room(R"({"room_id":"r1","media_type":"movie","media_id":-5,"status":"pending","member_id":"m1"})");
  ASSERT_TRUE(bare.ok()) << bare.error().what();
  // Missing optional fields stay empty instead of failing, is_host falls back to false, and
  // media_id may be negative since it is a signed 32-bit number.
  EXPECT_EQ(*bare, (Room{"r1", "movie", -5, {}, "pending", "m1", false, {}, {}, {}, {}, {}}));

  // Keys the reader does not know (more, and extra inside a member) are skipped. A null locked
  // reads as not given, while auto_approve sent as false stays a real false, so a caller can tell
  // the two apart.
  auto full = read_room(R"({"room_id":"r","media_type":"episode","media_id":7,"duration_ms":-0,"status":"joined",)"
                        R"("member_id":"m","is_host":true,"join_code":"12345678","locked":null,"auto_approve":false,)"
                        R"("pending":[{"id":"p","name":"Jan","device":"pc","waiting_ms":1200}],)"
                        R"("members":[{"id":"m","name":"Eva","is_host":true,"connected":true,"extra":[1]}],"more":{}})");
  ASSERT_TRUE(full.ok()) << full.error().what();
  EXPECT_EQ(full->duration_ms, 0u);  // "-0" is 0, not a float
  EXPECT_TRUE(full->is_host);
  EXPECT_EQ(full->join_code, "12345678");
  EXPECT_EQ(full->locked, std::nullopt);
  EXPECT_EQ(full->auto_approve, false);
  EXPECT_EQ(full->pending, (std::vector<proto::LobbyEntry>{{"p", "Jan", "pc", 1200}}));
  EXPECT_EQ(full->members, (std::vector<RoomMember>{{"m", "Eva", {}, true, true}}));
}

TEST(RoomAnswer, RefusesWhatDoesNotFit) {
  const std::string head = R"({"room_id":"r","media_type":"movie","status":"s","member_id":"m",)";
  // Columns count characters up to where the reader noticed the problem. The head is 65 long and
  // the media_id key with its colon 11, so a ten-digit number ends at 86 and 1.5 at 79. A wrong
  // sequence is reported before it is entered, hence column 0 for a bare []. 1e3 is refused though
  // whole, because its notation makes it a float. Null is refused for is_host and pending,
  // although both may be left out.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"room_id":"r","media_type":"movie","media_id":1,"status":"s"})", "missing field `member_id` at line 1 column 62"},
      {head + R"("media_id":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 86"},
      {head + R"("media_id":1.5})", "invalid type: floating point `1.5`, expected i32 at line 1 column 79"},
      {head + R"("media_id":1e3})", "invalid type: floating point `1000.0`, expected i32 at line 1 column 79"},
      {head + R"("media_id":1,"duration_ms":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 94"},
      {head + R"("media_id":1,"duration_ms":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 112"},
      {head + R"("media_id":1,"is_host":null})", "invalid type: null, expected a boolean at line 1 column 92"},
      {head + R"("media_id":1,"pending":null})", "invalid type: null, expected a sequence at line 1 column 92"},
      {head + R"("media_id":1,"members":[{"id":"a"}]})", "missing field `name` at line 1 column 99"},
      {head + R"("media_id":1,"members":[[]]})", "invalid type: sequence, expected struct RoomMember at line 1 column 89"},
      {head + R"("media_id":1,"media_id":2})", "duplicate field `media_id` at line 1 column 88"},
      {"[]", "invalid type: sequence, expected struct Room at line 1 column 0"},
  };
  for (const auto& [text, error] : rows) {
    auto got = read_room(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().what(), error) << text;
  }
}

TEST(TicketAnswer, ReadsAndNeverPrintsAValue) {
  // Only the ticket is required; ws_path may be missing and unknown keys are skipped.
  auto t = read_ticket(R"({"ticket":"s3cr3t","other":1})");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->ticket, "s3cr3t");
  EXPECT_EQ(t->ws_path, std::nullopt);
  auto p = read_ticket(R"({"ws_path":"/x/ws","ticket":"a"})");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->ws_path, "/x/ws");

  // Unlike the room's errors, which quote the offending number, these name just the kind of value
  // found, since the value may be the ticket itself. The position is kept: 12345 follows ten
  // characters and is reported at 15. The last two rows fail after a ticket has already been read.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"ws_path":"/x"})", "missing field `ticket` at line 1 column 16"},
      {R"({"ticket":12345})", "invalid type for field `ticket`: a number, expected a string at line 1 column 15"},
      {R"({"ticket":["s3cr3t"]})", "invalid type for field `ticket`: a sequence, expected a string at line 1 column 10"},
      {R"({"ticket":"a","ws_path":true})", "invalid type for field `ws_path`: a boolean, expected a string at line 1 column 28"},
      {R"("s3cr3t")", "invalid type: a string, expected struct Ticket at line 1 column 8"},
      {R"({"ticket":"s3cr3t","ticket":"s3cr3t"})", "duplicate field `ticket` at line 1 column 27"},
      {R"({"ticket":"s3cr3t")", "EOF while parsing an object at line 1 column 18"},
  };
  for (const auto& [text, error] : rows) {
    auto got = read_ticket(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().full(), error) << text;
    // A check apart from the table: it still fails if a value is ever copied into an expected
    // text.
    EXPECT_EQ(got.error().full().find("s3cr3t"), std::string::npos);
    EXPECT_EQ(got.error().full().find("12345"), std::string::npos);
  }
}

TEST(RestError, TextByStatusRetryAfterAndLanguage) {
  struct Row {
    std::uint16_t status;
    std::optional<std::uint64_t> retry;
    std::string en, cs;
  };
  // The retry time matters to 429 alone: 403 and 503 come with one here and ignore it. Zero
  // seconds is a known wait and is printed, unlike no value, which gives the text without a
  // number. A status without wording of its own, such as 401 or 0, gets the general text with its
  // number in it.
  const std::vector<Row> rows = {
      {402, {}, "Requires an active subscription", "Vyžaduje aktivní předplatné"},
      {403, 5, "You have no access to this title", "K tomuto titulu nemáte přístup"},
      {404, {}, "Room not found, or you have no access to it", "Místnost nenalezena, nebo do ní nemáte přístup"},
      {409, {}, "You have too many rooms open", "Máte otevřeno příliš mnoho místností"},
      {429, 30, "Too many attempts, try again in 30 s", "Příliš mnoho pokusů, zkuste to za 30 s"},
      {429, 0, "Too many attempts, try again in 0 s", "Příliš mnoho pokusů, zkuste to za 0 s"},
      {429, {}, "Too many attempts, try again later", "Příliš mnoho pokusů, zkuste to později"},
      {300, {}, "Server error (300)", "Chyba serveru (300)"},
      {304, {}, "Server error (304)", "Chyba serveru (304)"},
      {401, {}, "Server error (401)", "Chyba serveru (401)"},
      {503, 10, "Server error (503)", "Chyba serveru (503)"},
      {0, {}, "Server error (0)", "Chyba serveru (0)"},
  };
  for (const auto& r : rows) {
    // The last argument picks the language: false for English, true for Czech.
    EXPECT_EQ(rest_error(r.status, r.retry, false).full(), r.en) << r.status;
    EXPECT_EQ(rest_error(r.status, r.retry, true).full(), r.cs) << r.status;
  }
}

}  // namespace
