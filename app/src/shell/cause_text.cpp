#include "shell/cause_text.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace text {

namespace {

// One kind of cause: its English form as the application makes it (the
// log keeps that), and how the window words it in English and in Czech (an
// empty English form: as made). "{}" is a parameter shown as it is, "{d}"
// one of decimal digits, "{c}" a nested cause, worded in turn, "{-}" a
// part the window never shows (an answer's body, a URL, a parser position,
// a retry count, an internal name). The shown forms hold the parameters
// other than "{-}" in the same order; no two parameters are adjacent.
// Earlier rows win, so a specific form comes before a general one.
struct Wording {
  std::string_view made;
  std::string_view cs;
  std::string_view en = {};
};

constexpr Wording kWordings[] = {
    // Contexts of the pages and of the request path.
    {"detail: {c}", "detail: {c}"},
    {"HTTP request failed: {c}", "požadavek HTTP se nezdařil: {c}"},
    {"connecting to {}: timed out after {d} ms", "připojení k {}: vypršel časový limit po {d} ms"},
    {"connecting to {}: {c}", "připojení k {}: {c}"},
    {"checking the device limit: {c}", "kontrola limitu zařízení: {c}"},
    {"reading the release feed: {c}", "čtení seznamu vydání: {c}"},
    // The player's give-up text: its cause, without the counters after it.
    {"{c} | gave up after {-}", "{c}", "{c}"},
    {"during an ABR switch: {c}", "při změně kvality: {c}", "while changing quality: {c}"},
    {"segment download gave up after {-}: {c}", "část videa se nepodařilo stáhnout: {c}",
     "a part of the video could not be downloaded: {c}"},
    // Transport.
    {"operation timed out: nothing received for {d} ms", "vypršel časový limit: {d} ms nepřišlo nic"},
    {"network closed", "síť je uzavřená"},
    {"no address left for {}", "pro {} nezbývá žádná adresa"},
    {"answer body of {d} bytes exceeds the limit of {d} bytes",
     "odpověď o {d} bajtech překračuje limit {d} bajtů"},
    {"answer body: {c}", "tělo odpovědi: {c}"},
    // The HTTP client's own texts of a failed connection.
    {"Failed to connect to {} port {d} after {d} ms: {c}", "nepodařilo se připojit k {} port {d} po {d} ms: {c}"},
    {"Couldn't connect to server", "nelze se připojit k serveru"},
    {"Connection refused", "spojení odmítnuto"},
    {"Could not resolve host: {}", "nelze zjistit adresu serveru {}"},
    {"Empty reply from server", "prázdná odpověď serveru"},
    {"Server returned nothing (no headers, no data)", "server nevrátil nic (žádné hlavičky ani data)"},
    {"Recv failure: Connection reset by peer", "chyba příjmu: spojení ukončeno protistranou"},
    {"Connection timed out after {d} milliseconds", "vypršel časový limit spojení po {d} ms"},
    {"Operation timed out after {d} milliseconds with {d} out of {d} bytes received",
     "vypršel časový limit po {d} ms, přijato {d} z {d} bajtů"},
    {"Operation timed out after {d} milliseconds with {d} bytes received",
     "vypršel časový limit po {d} ms, přijato {d} bajtů"},
    {"transfer closed with {d} bytes remaining to read", "spojení skončilo, {d} bajtů nepřišlo"},
    {"transfer closed with outstanding read data remaining", "spojení skončilo dřív, než přišla celá odpověď"},
    {"SSL certificate problem: {}", "problém s certifikátem SSL: {}"},
    // Answers: statuses and bodies that cannot be read. The body after the
    // dash is the server's and stays in the log.
    {"Unauthorized (401) on {} — {-}", "Nepřihlášeno (401) u {}", "Unauthorized (401) on {}"},
    {"Unauthorized (401) on {}", "Nepřihlášeno (401) u {}"},
    {"Payment required (402) on {} — {-}", "Vyžadována platba (402) u {}", "Payment required (402) on {}"},
    {"Payment required (402) on {}", "Vyžadována platba (402) u {}"},
    {"Too many devices (409) on {} — {-}", "Příliš mnoho zařízení (409) u {}", "Too many devices (409) on {}"},
    {"Too many devices (409) on {}", "Příliš mnoho zařízení (409) u {}"},
    {"Server busy (429) on {}, try again shortly", "Server je přetížený (429) u {}, zkuste to za chvíli"},
    {"HTTP {d} on {} — {-}", "chyba HTTP {d} u {}", "HTTP {d} on {}"},
    {"HTTP {d} on {}", "chyba HTTP {d} u {}"},
    {"parsing JSON from {}: {-}", "nečitelná odpověď u {}", "unreadable answer on {}"},
    // The sign-in service's answer that cannot be read.
    {"parsing {-} response: error decoding response body from {-}", "odpověď přihlašovací služby nelze přečíst",
     "the sign-in service's answer could not be read"},
    {"error decoding response body from {-}", "odpověď přihlašovací služby nelze přečíst",
     "the sign-in service's answer could not be read"},
    // Requests the guard held back.
    {"not sent: too many failed requests, waiting a moment",
     "neodesláno: příliš mnoho neúspěšných požadavků, chvíli se počká"},
    {"not sent: {-} is resting after repeated failures", "neodesláno: služba po opakovaných chybách chvíli odpočívá",
     "not sent: the service is resting after repeated failures"},
    // A side-loaded subtitle file.
    {"cannot read {-}: not a regular file", "soubor nelze číst: není to běžný soubor",
     "the file cannot be read: not a regular file"},
    {"cannot read {-}: {c}", "soubor nelze číst: {c}", "the file cannot be read: {c}"},
    {"No such file or directory", "soubor neexistuje"},
    {"Permission denied", "přístup odepřen"},
    {"Is a directory", "je to složka"},
    {"file is larger than 64 MiB", "soubor je větší než 64 MiB"},
    {"subtitle file is empty", "soubor titulků je prázdný"},
    {"not a WebVTT, SubRip or ASS/SSA file", "není to soubor WebVTT, SubRip ani ASS/SSA"},
    {"no cues could be parsed from the file", "ze souboru nešly přečíst žádné titulky"},
    {"unknown character encoding '{}'", "neznámé kódování znaků '{}'"},
    // Updates.
    {"APPIMAGE is not set (a build tree or a package)", "APPIMAGE není nastaveno (sestavení ze zdrojů nebo balíček)"},
    {"this build has no update key", "toto sestavení nemá klíč aktualizací"},
    {"the pending update's signature does not match the release key",
     "podpis připravené aktualizace neodpovídá klíči vydání"},
};

enum class Hole { Plain, Digits, Cause, Hidden };

struct Piece {
  std::string_view literal;  // empty for a hole
  Hole hole = Hole::Plain;
  bool is_hole = false;
};

Hole hole_of(std::string_view tag) {
  if (tag == "d") return Hole::Digits;
  if (tag == "c") return Hole::Cause;
  if (tag == "-") return Hole::Hidden;
  return Hole::Plain;
}

std::vector<Piece> pieces_of(std::string_view form) {
  std::vector<Piece> out;
  std::size_t at = 0;
  while (at < form.size()) {
    const std::size_t open = form.find('{', at);
    if (open == std::string_view::npos) {
      out.push_back({form.substr(at)});
      break;
    }
    if (open > at) out.push_back({form.substr(at, open - at)});
    const std::size_t close = form.find('}', open);
    const std::string_view tag = form.substr(open + 1, close - open - 1);
    out.push_back({{}, hole_of(tag), true});
    at = close + 1;
  }
  return out;
}

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The parameters of `text` read by the English form, or none when it is not
// of that form.
struct Arg {
  std::string_view text;
  Hole hole;
};

std::optional<std::vector<Arg>> read(const std::vector<Piece>& form, std::string_view text) {
  std::vector<Arg> args;
  std::size_t at = 0;
  for (std::size_t i = 0; i < form.size(); ++i) {
    const Piece& p = form[i];
    if (!p.is_hole) {
      if (text.substr(at, p.literal.size()) != p.literal) return std::nullopt;
      at += p.literal.size();
      continue;
    }
    std::size_t end = text.size();
    if (i + 1 < form.size()) {
      const std::string_view next = form[i + 1].literal;
      if (i + 2 == form.size()) {
        // The form's last text ends the cause.
        if (text.size() < at + next.size() || !text.ends_with(next)) return std::nullopt;
        end = text.size() - next.size();
      } else {
        end = text.find(next, at);
        if (end == std::string_view::npos) return std::nullopt;
      }
    }
    const std::string_view arg = text.substr(at, end - at);
    if (arg.empty() || (p.hole == Hole::Digits && !digits(arg))) return std::nullopt;
    if (p.hole != Hole::Hidden) args.push_back({arg, p.hole});
    at = end;
  }
  if (at != text.size()) return std::nullopt;
  return args;
}

std::string worded(std::string_view made, bool cs, int depth) {
  // A cause nests a handful deep at most; a text that claims more is shown
  // as it is past that.
  if (depth > 8) return std::string(made);
  for (const Wording& w : kWordings) {
    const auto args = read(pieces_of(w.made), made);
    if (!args) continue;
    const std::string_view shown = cs ? w.cs : w.en.empty() ? w.made : w.en;
    std::string out;
    std::size_t n = 0;
    for (const Piece& p : pieces_of(shown)) {
      if (!p.is_hole) {
        out += p.literal;
        continue;
      }
      if (n == args->size()) break;
      const Arg& arg = (*args)[n++];
      out += arg.hole == Hole::Cause ? worded(arg.text, cs, depth + 1) : std::string(arg.text);
    }
    return out;
  }
  return std::string(made);
}

}  // namespace

std::string cause_text(std::string_view english, bool cs) {
  return worded(english, cs, 0);
}

}  // namespace text
