/*
 * Checks how a device list is read, how each device is classified, how its name is decoded and how
 * the list is sorted. `parse_devices` fills plain records through the readers `de_client`,
 * `de_platform` and `de_type`, which turn numbers or names into enumeration values. `classify`
 * then combines those values with the device name and the user agent. Unknown values end as
 * `Unknown`, while values of the wrong JSON type are errors.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/models/api_models_device.h"

using namespace api::models;
namespace json = player::json;

namespace {

// Takes the value without a check, so it is meant for literals that are valid JSON.
json::Value doc(std::string_view text) { return json::parse(text).value(); }

// Wraps one object in brackets because the parser expects a list. After a failure or an empty list
// it returns a default device, so the calling test can continue.
DeviceResponse device(std::string_view body) {
  auto r = parse_devices("[" + std::string(body) + "]");
  EXPECT_TRUE(r.ok()) << body << ": " << (r.ok() ? "" : r.error().what());
  return r.ok() && !r.value().empty() ? r.value()[0] : DeviceResponse{};
}

}  // namespace

TEST(DeviceRead, FieldsAndNulls) {
  // The three enumerations arrive in three spellings: `platform` as a name, `type` as a number,
  // and `client` as a number inside a padded string. `" 6 "` is trimmed, read as 6 and becomes
  // `Manager`. A `null` text becomes an empty string and a `null` flag becomes false.
  DeviceResponse d = device(R"({"deviceId": "a1", "deviceName": null, "userAgent": "UA", "ip": null,
      "lastUsage": "2024-05-01T10:00:00Z", "platform": "Mac OS", "type": 2, "client": " 6 ",
      "isCurrent": true, "isProtected": null, "extra": [1]})");
  EXPECT_EQ(d.device_id, "a1");
  EXPECT_EQ(d.device_name, "");
  EXPECT_EQ(d.user_agent, "UA");
  EXPECT_EQ(d.platform, DevicePlatform::MacOs);
  EXPECT_EQ(d.type, FormFactor::Desktop);
  EXPECT_EQ(d.client, ClientKind::Manager);
  EXPECT_TRUE(d.is_current);
  EXPECT_FALSE(d.is_protected);
  EXPECT_EQ(device(R"(["x"])").device_id, "x");

  // `deviceId` is the one field here that must be present and not null. The large `client` number
  // is 2^64 - 1, which does not fit a signed 64-bit integer, so it fails instead of wrapping to
  // -1.
  for (const char* bad : {R"({})", R"({"deviceId": null})", R"({"deviceId": "a", "ip": 1})",
                          R"({"deviceId": "a", "isCurrent": "yes"})", R"({"deviceId": "a", "client": true})",
                          R"({"deviceId": "a", "type": 1.5})", R"({"deviceId": "a", "platform": [1]})",
                          R"({"deviceId": "a", "client": {}})", R"({"deviceId": "a", "client": 18446744073709551615})",
                          "[]"}) {
    EXPECT_FALSE(parse_devices("[" + std::string(bad) + "]").ok()) << bad;
  }
  auto r = parse_devices(R"([{"deviceId": "a", "client": true}])");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().what().starts_with("data did not match any variant of untagged enum StrOrInt"));
  // The column counts the added bracket: in `[{}]` the closing brace is character 3.
  EXPECT_EQ(parse_devices("[{}]").error().what(), "missing field `deviceId` at line 1 column 3");
  EXPECT_EQ(parse_devices("[[]]").error().what(),
            "invalid length 0, expected struct DeviceResponse with 10 elements at line 1 column 3");
}

// A number outside the known range is `Unknown`, not an error, so a new value sent by the server
// does not break the list. Text is first tried as a number, with an optional sign: `"+4"` gives
// `Electron`, while `"+"` has no digits and matches no name either. Names ignore case and outer
// spaces.
TEST(DeviceRead, EnumerationReaders) {
  struct Case {
    const char* json;
    ClientKind client;
  } clients[] = {{"6", ClientKind::Manager},       {"7", ClientKind::Unknown},   {"-1", ClientKind::Unknown},
                 {R"("6")", ClientKind::Manager},  {R"("+4")", ClientKind::Electron}, {R"("+")", ClientKind::Unknown},
                 {R"("  Electron ")", ClientKind::Electron}, {R"("Fridge")", ClientKind::Unknown},
                 {R"("desktop")", ClientKind::Console}, {"null", ClientKind::Unknown},
                 {R"("-9223372036854775808")", ClientKind::Unknown}};
  for (const auto& c : clients) EXPECT_EQ(de_client(doc(c.json)).value(), c.client) << c.json;
  EXPECT_EQ(de_platform(doc(R"("Mac OS")")).value(), DevicePlatform::MacOs);
  // The whole name has to match. `Mac OS` is known but `Mac OS X` is not, and `Windows 10` is not
  // found through its first word.
  EXPECT_EQ(de_platform(doc(R"("Mac OS X")")).value(), DevicePlatform::Unknown);
  EXPECT_EQ(de_platform(doc(R"("Win-32")")).value(), DevicePlatform::Windows);
  EXPECT_EQ(de_platform(doc(R"("Windows 10")")).value(), DevicePlatform::Unknown);
  EXPECT_EQ(de_platform(doc("5")).value(), DevicePlatform::Android);
  EXPECT_EQ(de_platform(doc("6")).value(), DevicePlatform::Unknown);
  EXPECT_EQ(de_type(doc(R"("Television")")).value(), FormFactor::Tv);
  EXPECT_EQ(de_type(doc("4")).value(), FormFactor::Unknown);
  // A JSON type that is neither text nor integer fails, in contrast to an unknown number such as
  // 4.
  EXPECT_FALSE(de_type(doc("true")).ok());
}

TEST(DeviceClassify, Table) {
  using T = std::tuple<ClientKind, DevicePlatform, FormFactor>;
  // The rows fix which source wins. A name of `Manager`, plain or in Base64, beats the `okhttp`
  // agent and leaves the platform unknown; in lower case it does not count, and the agent gives
  // `Android`. An iPhone agent also contains `Mac OS X`, and an Android one contains `Linux`, so
  // the narrower platform has to be tested first. In the last row the explicit numbers 5, 1 and 3
  // win over the agent. The `j` delimiter is needed where a body contains `)"`, which would end a
  // plain raw string.
  struct Case {
    const char* json;
    T expected;
  } cases[] = {
      {R"({"deviceId": "a", "deviceName": "Manager", "userAgent": "okhttp/4"})",
       {ClientKind::Manager, DevicePlatform::Unknown, FormFactor::Unknown}},
      {R"({"deviceId": "a", "deviceName": "TWFuYWdlcg==", "userAgent": "okhttp/4"})",
       {ClientKind::Manager, DevicePlatform::Unknown, FormFactor::Unknown}},
      {R"({"deviceId": "a", "deviceName": "manager", "userAgent": "okhttp/4"})",
       {ClientKind::Android, DevicePlatform::Android, FormFactor::Unknown}},
      {R"({"deviceId": "a", "userAgent": "okhttp/4 Television"})",
       {ClientKind::Android, DevicePlatform::Android, FormFactor::Tv}},
      {R"j({"deviceId": "a", "userAgent": "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) Mobile/15E148"})j",
       {ClientKind::Unknown, DevicePlatform::Ios, FormFactor::Mobile}},
      {R"j({"deviceId": "a", "userAgent": "Mozilla/5.0 (Macintosh; Intel Mac OS X) Electron/28"})j",
       {ClientKind::Electron, DevicePlatform::MacOs, FormFactor::Desktop}},
      {R"j({"deviceId": "a", "userAgent": "Mozilla/5.0 (Web0S; Linux/SmartTV)"})j",
       {ClientKind::Unknown, DevicePlatform::Linux, FormFactor::Tv}},
      {R"j({"deviceId": "a", "userAgent": "Mozilla/5.0 (WebOS; Linux)"})j",
       {ClientKind::Unknown, DevicePlatform::Linux, FormFactor::Desktop}},
      {R"j({"deviceId": "a", "userAgent": "Mozilla/5.0 (Linux; Android 14) Mobile"})j",
       {ClientKind::Unknown, DevicePlatform::Android, FormFactor::Mobile}},
      {R"j({"deviceId": "a", "userAgent": "QuellmontConsole/1.0 (X11)"})j",
       {ClientKind::Console, DevicePlatform::Linux, FormFactor::Desktop}},
      {R"({"deviceId": "a", "userAgent": "Quellmont-iOS/3"})",
       {ClientKind::Ios, DevicePlatform::Ios, FormFactor::Mobile}},
      {R"({"deviceId": "a", "userAgent": ""})", {ClientKind::Unknown, DevicePlatform::Unknown, FormFactor::Unknown}},
      {R"({"deviceId": "a", "client": 5, "platform": 1, "type": 3, "userAgent": "okhttp"})",
       {ClientKind::Web, DevicePlatform::Windows, FormFactor::Tv}},
  };
  for (const auto& c : cases) EXPECT_EQ(device(c.json).classify(), c.expected) << c.json;
}

// Decoding is a guess, since a name may be plain text. The result is used only if it is strict
// Base64 and yields printable UTF-8; otherwise the trimmed input is returned. Padding may be left
// out, and both alphabets work, so `w6k-` and `w6k+` give the same bytes.
TEST(DeviceName, Base64Forms) {
  EXPECT_EQ(decode_device_name("Wm/Dqydz"), "Zoë's");
  EXPECT_EQ(decode_device_name("TWFuYWdlcg=="), "Manager");
  EXPECT_EQ(decode_device_name("TWFuYWdlcg"), "Manager");
  EXPECT_EQ(decode_device_name("w6k-"), "é>");  // URL-safe: '-' is 62
  EXPECT_EQ(decode_device_name("w6k+"), "é>");
  EXPECT_EQ(decode_device_name("  My Laptop "), "My Laptop");
  EXPECT_EQ(decode_device_name(""), "");
  // This is valid Base64 for the bytes 1, 2 and 3, so only the check for control characters keeps
  // the original text.
  EXPECT_EQ(decode_device_name("AQID"), "AQID");       // control bytes
  EXPECT_EQ(decode_device_name("/w=="), "/w==");       // invalid UTF-8
  // `h` is 33, binary 100001, and the last four bits are left over after the final byte. They must
  // be zero, as they are in `g`, which is 32.
  EXPECT_EQ(decode_device_name("TWFuYWdlch=="), "TWFuYWdlch==");  // unused bits set
}

// Times are compared as instants. `same` is 12:00 at +02:00, equal to the 10:00 UTC of `z`, so
// those two keep their input order. Entries whose time cannot be read follow all readable ones, in
// descending order of their text: `b`, `a`, then the empty string.
TEST(DeviceSort, NewestFirstStable) {
  auto list = parse_devices(R"([
    {"deviceId": "empty", "lastUsage": ""},
    {"deviceId": "junk-a", "lastUsage": "a"},
    {"deviceId": "z", "lastUsage": "2024-05-01T10:00:00Z"},
    {"deviceId": "same", "lastUsage": "2024-05-01T12:00:00+02:00"},
    {"deviceId": "old", "lastUsage": " 2023-01-01T00:00:00 "},
    {"deviceId": "new", "lastUsage": "2024-06-01T00:00:00Z"},
    {"deviceId": "junk-b", "lastUsage": "b"}])").value();
  sort_devices(list);
  std::vector<std::string> ids;
  for (const auto& d : list) ids.push_back(d.device_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "z", "same", "old", "junk-b", "junk-a", "empty"}));
}
