// Strict MPD reader on expat.
//
// Acceptance rules: names compare on their local part (prefix dropped, but
// xml:* and xmlns* attributes keep theirs and so never match); unknown elements
// are skipped with their content; numbers and booleans must read exactly;
// a single-valued field seen twice, or a list whose run of elements is broken
// by another element, is a "duplicate field"; a DOCTYPE is refused so that no
// entity is ever declared or expanded.
#include <expat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "manifest/mpd.h"
#include "manifest/text_util.h"

namespace player::manifest {
namespace {

enum class Kind { Mpd, Period, AdaptationSet, Representation, BaseUrl, SegmentBase, Initialization, Role };

// One open element of the model. obj points at the record being filled and kind names its type, so
// the two must match or the casts in start() and end() go wrong. Records often live in a vector of
// their parent, which grows only while the parent is the innermost frame, so obj stays valid as
// long as its frame is open.
struct Frame {
  Kind kind;
  void* obj;
  std::string last_child;            // local name of the previous child element
  // Owned copies, as the names expat hands to a callback last only for that call.
  std::vector<std::string> singles;  // single-valued children already seen
  std::string text;                  // BaseURL text content
};

std::string_view local_element_name(std::string_view name) {
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Expat runs without namespace processing here, so names arrive as written: "x:id" reads as "id",
// while "xml:lang" stays whole and cannot fill the lang field.
std::string_view local_attribute_name(std::string_view name) {
  if (name.starts_with("xml:") || name == "xmlns" || name.starts_with("xmlns:")) return name;
  return local_element_name(name);
}

std::string missing(std::string_view field) { return fmt::format("missing field `{}`", field); }
std::string duplicate(std::string_view field) { return fmt::format("duplicate field `{}`", field); }

// Drives expat over the text and fills out_ from its callbacks. start() opens a frame for a known
// element and reads its attributes at once, on_text() collects BaseURL content, and end() checks
// the required children and closes the frame. Unknown elements get no frame and are only counted
// in skip_depth_. The first error ends the parse. A Reader serves one run, as nothing resets its
// members.
class Reader {
 public:
  explicit Reader(MPD& out) : out_(out) {}

  Result<Unit, std::string> run(std::string_view text) {
    // The encoding given here overrides the one named in the XML declaration.
    XML_Parser p = XML_ParserCreate("UTF-8");
    if (!p) return Err(std::string("cannot create XML parser"));
    parser_ = p;
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, &Reader::on_start, &Reader::on_end);
    XML_SetCharacterDataHandler(p, &Reader::on_text);
    XML_SetStartDoctypeDeclHandler(p, &Reader::on_doctype);
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);

    bool ok = true;
    // The body runs at least once, so empty text also reaches expat as a final piece and comes
    // back as an error.
    do {
      // XML_Parse takes the length as an int, so longer text goes in pieces of at most 1 << 30 =
      // 1073741824 bytes. Expat keeps its state between pieces, so a cut may fall inside a tag.
      size_t n = std::min<size_t>(text.size(), 1u << 30);
      bool last = n == text.size();
      if (XML_Parse(p, text.data(), static_cast<int>(n), last) == XML_STATUS_ERROR) {
        ok = false;
        break;
      }
      text.remove_prefix(n);
    } while (!text.empty());
    // A message from fail() takes precedence, since expat would then only report that parsing was
    // aborted. The position has to be read before the parser is freed.
    if (!ok && error_.empty()) {
      error_ = fmt::format("{} at line {} column {}", XML_ErrorString(XML_GetErrorCode(p)),
                           XML_GetCurrentLineNumber(p), XML_GetCurrentColumnNumber(p));
    }
    XML_ParserFree(p);
    if (!error_.empty()) return Err(error_);
    if (!root_seen_) return Err(std::string("no root element"));
    return Unit{};
  }

 private:
  static void XMLCALL on_start(void* self, const XML_Char* name, const XML_Char** attrs) {
    static_cast<Reader*>(self)->start(name, attrs);
  }
  static void XMLCALL on_end(void* self, const XML_Char*) { static_cast<Reader*>(self)->end(); }
  static void XMLCALL on_text(void* self, const XML_Char* s, int len) {
    auto* r = static_cast<Reader*>(self);
    // Expat may deliver one text in several calls, hence the append. Text of elements nested in
    // BaseURL is left out: "a<x>b</x>c" yields "ac".
    if (r->skip_depth_ == 0 && !r->stack_.empty() && r->stack_.back().kind == Kind::BaseUrl)
      r->stack_.back().text.append(s, static_cast<size_t>(len));
  }
  static void XMLCALL on_doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Reader*>(self)->fail("DOCTYPE is not allowed");
  }

  // Keeps the first message and stops the parse for good. Expat may still make a callback after
  // the stop, such as the end of an empty element, which is why start() and end() return at once
  // when error_ is set. Callers must also return without touching the model further.
  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    XML_StopParser(parser_, XML_FALSE);
  }

  // A list child: the run of same-named children must not be interrupted.
  bool list_child(Frame& parent, std::string_view name, bool nonempty) {
    // nonempty says whether the list already has an entry. Role, Role, Representation passes; in
    // Role, Representation, Role the last one finds last_child "Representation" and a filled list,
    // and fails. An unknown element breaks a run too, because start() records it in last_child.
    if (nonempty && parent.last_child != name) {
      fail(duplicate(name));
      return false;
    }
    return true;
  }
  // Here a second element fails even directly after the first. The recorded name also lets end()
  // tell whether a required child was present.
  bool single_child(Frame& parent, std::string_view name) {
    if (std::find(parent.singles.begin(), parent.singles.end(), name) != parent.singles.end()) {
      fail(duplicate(name));
      return false;
    }
    parent.singles.emplace_back(name);
    return true;
  }

  void start(const XML_Char* raw_name, const XML_Char** attrs) {
    if (!error_.empty()) return;
    std::string_view name = local_element_name(raw_name);
    // Only the depth matters inside an unknown element, so a known name nested there is ignored.
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return;
    }
    if (stack_.empty()) {
      // The root is read as the MPD whatever its name is; its attributes and children are still
      // checked.
      root_seen_ = true;
      push(Kind::Mpd, &out_, attrs);
      return;
    }
    // This reference points into stack_, which push() may reallocate. So last_child is set before
    // push(), and parent must not be used after it.
    Frame& parent = stack_.back();
    std::string child(name);
    bool known = true;
    switch (parent.kind) {
      case Kind::Mpd: {
        auto* m = static_cast<MPD*>(parent.obj);
        if (name == "Period") {
          if (!list_child(parent, name, !m->periods.empty())) return;
          parent.last_child = child;
          push(Kind::Period, &m->periods.emplace_back(), attrs);
          return;
        }
        known = false;
        break;
      }
      case Kind::Period: {
        auto* p = static_cast<Period*>(parent.obj);
        if (name == "AdaptationSet") {
          if (!list_child(parent, name, !p->adaptation_sets.empty())) return;
          parent.last_child = child;
          push(Kind::AdaptationSet, &p->adaptation_sets.emplace_back(), attrs);
          return;
        }
        known = false;
        break;
      }
      case Kind::AdaptationSet: {
        auto* a = static_cast<AdaptationSet*>(parent.obj);
        if (name == "Role") {
          if (!list_child(parent, name, !a->roles.empty())) return;
          parent.last_child = child;
          push(Kind::Role, &a->roles.emplace_back(), attrs);
          return;
        }
        if (name == "Representation") {
          if (!list_child(parent, name, !a->representations.empty())) return;
          parent.last_child = child;
          push(Kind::Representation, &a->representations.emplace_back(), attrs);
          return;
        }
        known = false;
        break;
      }
      case Kind::Representation: {
        auto* r = static_cast<Representation*>(parent.obj);
        if (name == "BaseURL") {
          if (!single_child(parent, name)) return;
          parent.last_child = child;
          push(Kind::BaseUrl, &r->base_url, attrs);
          return;
        }
        if (name == "SegmentBase") {
          if (!single_child(parent, name)) return;
          parent.last_child = child;
          // The optional needs a value before its address is taken. Without a SegmentBase element
          // it stays empty, which end() accepts.
          r->segment_base.emplace();
          push(Kind::SegmentBase, &*r->segment_base, attrs);
          return;
        }
        known = false;
        break;
      }
      case Kind::SegmentBase: {
        auto* s = static_cast<SegmentBase*>(parent.obj);
        if (name == "Initialization") {
          if (!single_child(parent, name)) return;
          parent.last_child = child;
          push(Kind::Initialization, &s->initialization, attrs);
          return;
        }
        known = false;
        break;
      }
      default:
        known = false;
    }
    if (!known) {
      parent.last_child = child;
      // Counts the unknown element itself, so its own end tag brings the depth back to 0 and the
      // parent is current again.
      skip_depth_ = 1;
    }
  }

  // Required children can be checked only once the element is complete. A failed check leaves the
  // frame on the stack, where later callbacks no longer reach it because error_ is set.
  void end() {
    if (!error_.empty()) return;
    if (skip_depth_ > 0) {
      --skip_depth_;
      return;
    }
    // The stack has a frame here: expat reports balanced tags, and each earlier start either
    // pushed a frame or raised skip_depth_.
    Frame& f = stack_.back();
    switch (f.kind) {
      case Kind::Mpd:
        if (static_cast<MPD*>(f.obj)->periods.empty()) return fail(missing("Period"));
        break;
      case Kind::Period:
        if (static_cast<Period*>(f.obj)->adaptation_sets.empty()) return fail(missing("AdaptationSet"));
        break;
      case Kind::AdaptationSet:
        if (static_cast<AdaptationSet*>(f.obj)->representations.empty())
          return fail(missing("Representation"));
        break;
      case Kind::Representation:
        // base_url is a plain member that exists either way, so only singles shows whether the
        // element was there.
        if (std::find(f.singles.begin(), f.singles.end(), "BaseURL") == f.singles.end())
          return fail(missing("BaseURL"));
        break;
      case Kind::BaseUrl: {
        // Line breaks and indentation around the address are dropped; content of white space alone
        // counts as missing.
        std::string_view t = trim_xml_space(f.text);
        if (t.empty()) return fail(missing("$text"));
        static_cast<BaseURL*>(f.obj)->text = std::string(t);
        break;
      }
      case Kind::SegmentBase:
        if (std::find(f.singles.begin(), f.singles.end(), "Initialization") == f.singles.end())
          return fail(missing("Initialization"));
        break;
      default:
        break;
    }
    stack_.pop_back();
  }

  void push(Kind kind, void* obj, const XML_Char** attrs) {
    stack_.push_back(Frame{kind, obj, {}, {}, {}});
    read_attributes(kind, obj, attrs);
  }

  // Attribute handling per element kind.
  struct AttrState {
    std::vector<std::string_view> seen;
  };

  // Expat itself refuses the same attribute name twice. This catches names that become equal once
  // the prefix is dropped, such as "id" and "x:id".
  bool first_time(AttrState& st, std::string_view field) {
    if (std::find(st.seen.begin(), st.seen.end(), field) != st.seen.end()) {
      fail(duplicate(fmt::format("@{}", field)));
      return false;
    }
    st.seen.push_back(field);
    return true;
  }

  template <typename T>
  bool number(std::string_view field, std::string_view value, T& out) {
    // The limit follows the type of the field, so the cast below cannot truncate: 4294967296 is
    // refused for a uint32_t width but accepted for the uint64_t bandwidth.
    auto v = parse_xml_unsigned(value, static_cast<uint64_t>(std::numeric_limits<T>::max()));
    if (!v) {
      fail(fmt::format("invalid number `{}` for `@{}`", value, field));
      return false;
    }
    out = static_cast<T>(*v);
    return true;
  }

  void read_attributes(Kind kind, void* obj, const XML_Char** attrs) {
    AttrState st;
    // attrs alternates names and values and ends with a null name.
    for (size_t i = 0; attrs[i] && error_.empty(); i += 2) {
      std::string_view n = local_attribute_name(attrs[i]);
      std::string_view v = attrs[i + 1];
      read_attribute(kind, obj, st, n, v);
    }
    if (!error_.empty()) return;
    // Tests whether the attribute was seen, not what it holds, so an empty string value satisfies
    // it.
    auto need = [&](std::string_view field) {
      if (std::find(st.seen.begin(), st.seen.end(), field) == st.seen.end()) {
        fail(missing(fmt::format("@{}", field)));
        return false;
      }
      return true;
    };
    switch (kind) {
      case Kind::Mpd: need("mediaPresentationDuration"); break;
      case Kind::AdaptationSet: need("id"); break;
      case Kind::Representation: need("id") && need("bandwidth"); break;
      case Kind::SegmentBase: need("indexRange"); break;
      case Kind::Initialization: need("range"); break;
      case Kind::Role: need("schemeIdUri"); break;
      default: break;
    }
  }

  // The helpers return whether the name matched, not whether the value was accepted, so a chain of
  // || ends at the right field even after a failure. An attribute that matches no field is
  // ignored.
  void read_attribute(Kind kind, void* obj, AttrState& st, std::string_view n, std::string_view v) {
    auto str = [&](std::string_view field, std::string& out) {
      if (n == field && first_time(st, field)) out = std::string(v);
      return n == field;
    };
    auto opt_str = [&](std::string_view field, std::optional<std::string>& out) {
      if (n == field && first_time(st, field)) out = std::string(v);
      return n == field;
    };
    auto opt_u32 = [&](std::string_view field, std::optional<uint32_t>& out) {
      if (n == field && first_time(st, field)) {
        uint32_t x = 0;
        if (number(field, v, x)) out = x;
      }
      return n == field;
    };
    switch (kind) {
      case Kind::Mpd: {
        auto* m = static_cast<MPD*>(obj);
        str("mediaPresentationDuration", m->media_presentation_duration);
        break;
      }
      case Kind::AdaptationSet: {
        auto* a = static_cast<AdaptationSet*>(obj);
        if (n == "id") {
          if (first_time(st, "id")) number("id", v, a->id);
        } else if (n == "subsegmentAlignment") {
          if (first_time(st, "subsegmentAlignment")) {
            auto b = parse_xml_bool(v);
            if (!b) return fail(fmt::format("invalid boolean `{}` for `@subsegmentAlignment`", v));
            a->subsegment_alignment = *b;
          }
        } else {
          str("contentType", a->content_type) || opt_u32("maxWidth", a->max_width) ||
              opt_u32("maxHeight", a->max_height) || opt_str("frameRate", a->frame_rate) ||
              opt_str("par", a->par) || opt_str("lang", a->lang) || opt_str("mimeType", a->mime_type) ||
              opt_str("codecs", a->codecs);
        }
        break;
      }
      case Kind::Representation: {
        auto* r = static_cast<Representation*>(obj);
        if (n == "bandwidth") {
          if (first_time(st, "bandwidth")) number("bandwidth", v, r->bandwidth);
        } else {
          str("id", r->id) || str("mimeType", r->mime_type) || opt_str("codecs", r->codecs) ||
              opt_u32("width", r->width) || opt_u32("height", r->height) ||
              opt_str("frameRate", r->frame_rate) || opt_str("sar", r->sar) ||
              opt_u32("audioSamplingRate", r->audio_sampling_rate) ||
              opt_str("audioChannelConfiguration", r->audio_channel_configuration);
        }
        break;
      }
      case Kind::SegmentBase:
        str("indexRange", static_cast<SegmentBase*>(obj)->index_range);
        break;
      case Kind::Initialization:
        str("range", static_cast<Initialization*>(obj)->range);
        break;
      case Kind::Role: {
        auto* p = static_cast<Property*>(obj);
        str("schemeIdUri", p->scheme_id_uri) || opt_str("value", p->value);
        break;
      }
      default:
        break;
    }
  }

  MPD& out_;
  // Set and freed by run(), so fail() may be called only from within its callbacks.
  XML_Parser parser_ = nullptr;
  std::vector<Frame> stack_;
  // 0 outside unknown elements, else the number of open elements counted from the outermost
  // unknown one.
  int skip_depth_ = 0;
  bool root_seen_ = false;
  std::string error_;
};

}  // namespace

Result<MPD, std::string> read_mpd(std::string_view text) {
  MPD mpd;
  Reader reader(mpd);
  auto r = reader.run(text);
  if (!r) return Err(std::move(r).error());
  return mpd;
}

}  // namespace player::manifest
