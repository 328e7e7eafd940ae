// The causes as the window shows them in each language.
#include "shell/cause_text.h"

#include <gtest/gtest.h>

namespace {

// The table is read in two ways. With false as the second argument the text must come back as it
// went in, and with true the English column must become the Czech one. Causes are nested, so a row
// can need several translations at once: "detail: HTTP request failed: operation timed out:
// nothing received for 15000 ms" is an outer context, an inner context and a cause, and the 15000
// has to survive into the Czech sentence.
TEST(CauseText, EachKindInBothLanguages) {
  // Variable parts such as hosts, paths, status codes and byte counts appear in both columns,
  // because they are carried over rather than translated. Their place may move: 1234 stands in the
  // middle of the English sentence about the closed transfer but opens the last clause in Czech.
  struct Case {
    const char* english;
    const char* czech;
  } cases[] = {
      // What the window showed in English in a Czech interface.
      {"detail: HTTP request failed: operation timed out: nothing received for 15000 ms",
       "detail: požadavek HTTP se nezdařil: vypršel časový limit: 15000 ms nepřišlo nic"},
      {"HTTP 503 on movie/anime?page=1", "chyba HTTP 503 u movie/anime?page=1"},
      {"APPIMAGE is not set (a build tree or a package)", "APPIMAGE není nastaveno (sestavení ze zdrojů nebo balíček)"},
      {"Unauthorized (401) on watchlist/items?page=1", "Nepřihlášeno (401) u watchlist/items?page=1"},
      {"Server busy (429) on person/5249, try again shortly", "Server je přetížený (429) u person/5249, zkuste to za chvíli"},
      {"not sent: too many failed requests, waiting a moment",
       "neodesláno: příliš mnoho neúspěšných požadavků, chvíli se počká"},
      {"HTTP request failed: network closed", "požadavek HTTP se nezdařil: síť je uzavřená"},
      // Failed connections in the HTTP client's words.
      {"HTTP request failed: Failed to connect to localhost port 8443 after 0 ms: Couldn't connect to server",
       "požadavek HTTP se nezdařil: nepodařilo se připojit k localhost port 8443 po 0 ms: nelze se připojit k serveru"},
      {"HTTP request failed: Empty reply from server", "požadavek HTTP se nezdařil: prázdná odpověď serveru"},
      {"HTTP request failed: Recv failure: Connection reset by peer",
       "požadavek HTTP se nezdařil: chyba příjmu: spojení ukončeno protistranou"},
      {"HTTP request failed: Could not resolve host: api.example", "požadavek HTTP se nezdařil: nelze zjistit adresu serveru api.example"},
      {"HTTP request failed: connecting to 10.0.0.1:443: timed out after 4000 ms",
       "požadavek HTTP se nezdařil: připojení k 10.0.0.1:443: vypršel časový limit po 4000 ms"},
      {"HTTP request failed: transfer closed with 1234 bytes remaining to read",
       "požadavek HTTP se nezdařil: spojení skončilo, 1234 bajtů nepřišlo"},
      {"reading the release feed: HTTP 500 on feed.json", "čtení seznamu vydání: chyba HTTP 500 u feed.json"},
      // A side-loaded subtitle file the parser refused.
      {"not a WebVTT, SubRip or ASS/SSA file", "není to soubor WebVTT, SubRip ani ASS/SSA"},
      {"subtitle file is empty", "soubor titulků je prázdný"},
      {"unknown character encoding 'x-mac-roman'", "neznámé kódování znaků 'x-mac-roman'"},
      {"file is larger than 64 MiB", "soubor je větší než 64 MiB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::cause_text(c.english, false), c.english);
    // Czech text passed in with the flag off must also come back untouched, so a cause that is
    // already worded is not changed by a second pass in this mode.
    EXPECT_EQ(text::cause_text(c.czech, false), c.czech);
    // The English text is printed on failure, since the line number is the same for all rows.
    EXPECT_EQ(text::cause_text(c.english, true), c.czech) << c.english;
  }
}

// Bodies, URLs, parser positions, retry counters and internal names stay in
// the log: the window's form in either language leaves them out.
TEST(CauseText, WhatAUserShouldNotReadIsLeftOut) {
  // Unlike the table above, English mode is not an identity here: the raw text in made is
  // shortened before it is shown, and Czech words the same shortened form. What follows the " — "
  // of a status line goes, as does what follows the first " | " of a playback failure. Thus
  // "decode: bad frame | gave up after 1 failure(s); ..." ends as "decode: bad frame", which has
  // no Czech wording and is the same in both columns.
  struct Case {
    const char* made;
    const char* english;
    const char* czech;
  } cases[] = {
      {"parsing JSON from season/30141/episodes: {\"items\": [ {\"id\": 5, \"name\": ",
       "unreadable answer on season/30141/episodes", "nečitelná odpověď u season/30141/episodes"},
      {"detail: HTTP 404 on search/x?page=1 — not found", "detail: HTTP 404 on search/x?page=1",
       "detail: chyba HTTP 404 u search/x?page=1"},
      {"Payment required (402) on movie/1/detail — pay", "Payment required (402) on movie/1/detail",
       "Vyžadována platba (402) u movie/1/detail"},
      {"Too many devices (409) on show/2/detail — {\"error\":\"device_limit\"}", "Too many devices (409) on show/2/detail",
       "Příliš mnoho zařízení (409) u show/2/detail"},
      {"parsing login response: error decoding response body from https://localhost:8443/realms/q/protocol/openid-connect/"
       "token: EOF while parsing a value at line 1 column 16",
       "the sign-in service's answer could not be read", "odpověď přihlašovací služby nelze přečíst"},
      {"not sent: Api is resting after repeated failures", "not sent: the service is resting after repeated failures",
       "neodesláno: služba po opakovaných chybách chvíli odpočívá"},
      {"segment download gave up after 30s: HTTP request failed: Empty reply from server | gave up after 4 failure(s); "
       "decoded 0 dropped 0 frames; decoder \"h264\" | #1 at 0s: decode: x",
       "a part of the video could not be downloaded: HTTP request failed: Empty reply from server",
       "část videa se nepodařilo stáhnout: požadavek HTTP se nezdařil: prázdná odpověď serveru"},
      {"decode: bad frame | gave up after 1 failure(s); decoded 12 dropped 0 frames; decoder \"h264\"", "decode: bad frame",
       "decode: bad frame"},
      {"cannot read /home/u/Downloads/a very long name.srt: Permission denied", "the file cannot be read: Permission denied",
       "soubor nelze číst: přístup odepřen"},
  };
  for (const auto& c : cases) {
    // Both calls start from the raw text, so the Czech form does not depend on the English one
    // having been made first.
    EXPECT_EQ(text::cause_text(c.made, false), c.english) << c.made;
    EXPECT_EQ(text::cause_text(c.made, true), c.czech) << c.made;
  }
}

// A pattern has to match as a whole before anything is reworded; a partial match must leave the
// text alone instead of giving a half-translated sentence.
TEST(CauseText, UnknownAndNearMissTextsStayAsTheyCame) {
  // The near misses each break one part of a known form. "HTTP x" has no numeric status, "HTTP 503
  // on " names nothing after it, the 429 line lacks ", try again shortly", "ten ms" is not a
  // number in digits, and the last one lacks ", waiting a moment". The empty string must stay
  // empty.
  for (const char* t : {"", "something the server said", "HTTP x on movie/1", "HTTP 503 on ", "detail: ",
                        "Server busy (429) on movie/1", "operation timed out: nothing received for ten ms",
                        "HTTP request failed:", "not sent: too many failed requests"}) {
    EXPECT_EQ(text::cause_text(t, true), t) << t;
  }
  // A known context around an unknown cause is worded, the cause kept.
  EXPECT_EQ(text::cause_text("HTTP request failed: weird", true), "požadavek HTTP se nezdařil: weird");
  // A status of the wrong shape is no status: only the outer context is worded.
  EXPECT_EQ(text::cause_text("detail: HTTP 5o3 on x", true), "detail: HTTP 5o3 on x");
}

}  // namespace
