/*
 * Sends HTTP requests with libcurl and hands the answers to coroutines. Client::send checks a
 * request, moves it into a Transfer, configures the easy handle, starts it on the multi and waits
 * for the answer head. The Response it returns gives the body whole through read_all or piece by
 * piece through read_chunk. Meanwhile the curl callbacks fill in status, headers and body bytes on
 * the multi's strand; an error they meet is stored on the Transfer and reaches the caller in place
 * of curl's own code. Streamed bytes cross from the strand to the reader under the stream's mutex.
 */
#include <curl/curl.h>

#include <cstring>
#include <functional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "net/net_context.h"

#include "net/curl_multi.h"

namespace player::net {

namespace asio = boost::asio;

namespace {

struct CurlGlobal {
  CurlGlobal() { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }
  bool ok = false;
};

// The local static is built on the first call, once even with several threads, so curl_global_init
// runs a single time. A failure is remembered and not tried again.
bool curl_ready() {
  static CurlGlobal g;
  return g.ok;
}

// Line ends are cut at the back only, blanks at both ends. The result is a view into the argument
// and lives no longer than it does.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

bool follows(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Takes one header line per call. Returning the full length tells curl to go on, so lines that are
// skipped must return it too.
size_t header_line(Transfer* t, std::string_view line) {
  size_t len = line.size();
  t->touch();
  if (t->head_fired) return len;  // trailers are not kept
  // A status line opens a new answer, for example after a 100 or a followed redirect. Clearing
  // here leaves only the last answer's headers.
  if (line.rfind("HTTP/", 0) == 0) {
    t->headers.clear();
    auto sp = line.find(' ');
    // "HTTP/1.1 404 Not Found" has its first space at index 8, so the three characters from index
    // 9 give 404. Without a space the status is 0, which Multi::finish later replaces with curl's
    // response code.
    t->status = sp == std::string_view::npos ? 0 : static_cast<std::uint16_t>(std::atoi(std::string(line.substr(sp + 1, 3)).c_str()));
    return len;
  }
  std::string_view l = trim(line);
  if (l.empty()) {
    // The blank line of an interim 1xx answer does not complete the head, because the real answer
    // is still to come.
    if (t->status >= 100 && t->status < 200) return len;
    // The head stays open while curl may go on to the next address. If curl stops at this answer
    // instead, on_write or Multi::finish fires the head.
    if (follows(t->status) && find_header(t->headers, "location")) {
      ++t->redirects_seen;
      return len;
    }
    t->fire_head();
    return len;
  }
  auto colon = l.find(':');
  if (colon == std::string_view::npos) return len;
  t->headers.emplace_back(std::string(trim(l.substr(0, colon))), std::string(trim(l.substr(colon + 1))));
  return len;
}

// curl callbacks: nothing may unwind through curl's C frames. A failure is
// stored on the transfer and the transfer aborted (a short return).
size_t on_header(char* data, size_t size, size_t n, void* userp) noexcept {
  auto* t = static_cast<Transfer*>(userp);
  try {
    return header_line(t, std::string_view(data, size * n));
  } catch (const std::exception& e) {
    // fire_head sets head_fired before it allocates, so an allocation failure inside it is
    // reported as a Body error.
    t->failure = HttpError{t->head_fired ? HttpErrorKind::Body : HttpErrorKind::Request, false,
                           fmt::format("answer head: {}", e.what())};
    return 0;
  }
}

// A streamed body: the piece waits for read_chunk; a full hold pauses the
// transfer (curl hands the same piece again once resumed).
size_t stream_piece(Transfer* t, char* data, size_t len) {
  // body_received counts all bytes taken so far, including those the reader has already removed
  // from the hold.
  if (t->body_received + len > t->body_limit) {
    t->failure = HttpError{HttpErrorKind::Body, false,
                           fmt::format("answer body exceeds the limit of {} bytes", t->body_limit), true};
    return 0;
  }
  std::function<void()> wake;
  {
    std::lock_guard lock(t->stream.m);
    // An empty hold accepts a piece of any size, otherwise one larger than the limit could never
    // pass. With 1,000,000 bytes held, a piece of 100,000 makes 1,100,000, which is over
    // 1,048,576, so the transfer pauses.
    if (!t->stream.held.empty() && t->stream.held.size() + len > kStreamHeldBytes) {
      t->stream.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->stream.held.insert(t->stream.held.end(), reinterpret_cast<std::uint8_t*>(data),
                          reinterpret_cast<std::uint8_t*>(data) + len);
    // The waker serves one wait. It is taken out under the lock but called after the lock is
    // released, so the reader it wakes can lock the stream itself.
    wake = std::move(t->stream.wake);
    t->stream.wake = nullptr;
  }
  // Counted only once the piece is stored; a refused piece comes again and would otherwise count
  // twice.
  t->body_received += len;
  if (wake) wake();
  return len;
}

size_t on_write(char* data, size_t size, size_t n, void* userp) noexcept {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  try {
    t->touch();
    // A redirect answer that curl does not follow arrives here with its head still open. fire_head
    // also creates the body buffer used below.
    if (!t->head_fired) t->fire_head();
    // fire_head stores a failure when the announced length is over the limit; returning 0 then
    // ends the transfer at its first piece.
    if (t->failure) return 0;
    if (t->streaming) {
      // A pause or a refusal returns something other than len, so progress counts each piece once,
      // when it is taken.
      const size_t taken = stream_piece(t, data, len);
      if (taken == len && t->request.progress) t->request.progress->add(len, std::chrono::steady_clock::now());
      return taken;
    }
    // Checked for each piece, since the length may not be announced. With a limit of 100 and 90
    // bytes stored, a piece of 20 is refused whole and the 90 stay available to partial_body.
    if (t->body->size() + len > t->body_limit) {
      t->failure = HttpError{HttpErrorKind::Body, false,
                             fmt::format("answer body exceeds the limit of {} bytes", t->body_limit), true};
      return 0;
    }
    t->body->insert(t->body->end(), reinterpret_cast<std::uint8_t*>(data), reinterpret_cast<std::uint8_t*>(data) + len);
    if (t->request.progress) t->request.progress->add(len, std::chrono::steady_clock::now());
    return len;
  } catch (const std::exception& e) {
    t->failure = HttpError{HttpErrorKind::Body, false, fmt::format("answer body: {}", e.what())};
    return 0;
  }
}

// Curl calls this when the connection is ready and the request is about to go out. The idle limit
// therefore starts after connection set-up. A followed redirect calls it again, and request_sent
// keeps a second idle wait from being armed.
int on_prereq(void* userp, char*, char*, int, int) noexcept {
  auto* t = static_cast<Transfer*>(userp);
  try {
    if (!t->request_sent) {
      t->request_sent = true;
      t->touch();
      t->arm_idle();
    }
    return CURL_PREREQFUNC_OK;
  } catch (const std::exception& e) {
    t->failure = HttpError{HttpErrorKind::Request, false, fmt::format("sending the request: {}", e.what())};
    return CURL_PREREQFUNC_ABORT;
  }
}

HttpError builder(std::string m) { return HttpError{HttpErrorKind::Builder, false, std::move(m)}; }

// Builds the easy handle for one request.
HttpResult<Unit> setup(Transfer& t, const ClientOptions& o) {
  // The Transfer owns the handle from here on, so its destructor also frees it when set-up fails.
  CURL* e = t.easy = curl_easy_init();
  if (!e) return Err(builder("curl easy handle could not be created"));
  const Request& r = t.request;
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  // Keeps curl from using signals for its timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  // The same list governs redirects, so an https-only client cannot be redirected to http.
  const char* protocols = o.allow_http ? "http,https" : "https";
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, o.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, o.max_redirects);
  // Custom Authorization and Cookie headers stay with the first host.
  curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  if (r.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout->count()));
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, o.http1_only ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!o.ca_file.empty()) {
    // CAINFO replaces the default bundle, so the system store comes back as CAPATH.
    curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  if (!o.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, o.user_agent.c_str());
  curl_slist* connect_to = nullptr;
  if (o.pin) {
    // An IPv6 address needs brackets because the entry is separated by colons. Host "a.example",
    // address ::1 and port 8443 give "a.example::[::1]:8443"; the empty second field matches any
    // port in the URL.
    std::string ip = o.pin->addr.v6 ? "[" + o.pin->addr.ip_text() + "]" : o.pin->addr.ip_text();
    std::string entry = fmt::format("{}::{}:{}", o.pin->host, ip, o.pin->addr.port);
    connect_to = curl_slist_append(nullptr, entry.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to);
  }
  bool has_accept = false, has_content_type = false;
  curl_slist* h = nullptr;
  for (const auto& [name, value] : r.headers) {
    if (strcasecmp(name.c_str(), "accept") == 0) has_accept = true;
    if (strcasecmp(name.c_str(), "content-type") == 0) has_content_type = true;
    // Curl reads "Name:" with nothing after it as an order to drop that header. "Name;" is its
    // form for sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    h = curl_slist_append(h, line.c_str());
  }
  // An entry without a value removes the Accept header curl would add by itself.
  if (!has_accept) h = curl_slist_append(h, "Accept:");
  // curl labels every POSTFIELDS body as a form unless told otherwise.
  if (!has_content_type && (r.body || r.method == "POST")) h = curl_slist_append(h, "Content-Type:");
  // Removes "Expect: 100-continue", so curl does not hold a larger body back while it waits for an
  // interim answer.
  h = curl_slist_append(h, "Expect:");
  // Curl keeps a pointer to the list and makes no copy, so the list has to live as long as the
  // handle.
  t.header_list = h;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
  t.connect_to = connect_to;
  // With NOBODY curl does not wait for the body that a HEAD answer's Content-Length announces. GET
  // is curl's default and needs no option.
  if (r.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (r.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else if (r.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  // curl sends a request again, on another pooled connection, when a reused
  // one dies before any answer, up to five times. A request that changes
  // state may have reached the service by then, so it goes out once, on a
  // connection of its own.
  if (r.method != "GET" && r.method != "HEAD") curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  if (r.body) {
    // The size is given explicitly because the body may contain zero bytes. Curl does not copy the
    // data; it reads from the request stored in the Transfer.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(r.body->data()));
  } else if (r.method == "POST") {
    // A POST without POSTFIELDS would make curl ask its read callback for a body, which by default
    // reads standard input.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  // The callbacks get a plain pointer. It stays valid because the multi's active table owns the
  // Transfer while curl runs it.
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  return Unit{};
}

}  // namespace

HttpResult<std::shared_ptr<Client>> Client::build(NetContextPtr net, ClientOptions options) {
  if (!curl_ready()) return Err(builder("curl could not be initialised"));
  if (curl_version_info(CURLVERSION_NOW)->ssl_version == nullptr) return Err(builder("curl has no TLS backend"));
  if (!net) return Err(builder("no network context"));
  auto multi = net->make_multi();
  if (!multi) return Err(std::move(multi).error());
  return std::shared_ptr<Client>(new Client(std::move(options), net, std::move(multi).value()));
}

// Either lock fails once its object is gone, and then there is nothing left to release.
Client::~Client() {
  if (auto net = net_.lock())
    if (auto m = multi_.lock()) net->release_multi(m);
}

asio::awaitable<HttpResult<Response>> Client::send(Request request) {
  if (auto v = validate(request, options_.allow_http); !v) co_return Err(std::move(v).error());
  auto multi = multi_.lock();
  if (!multi) co_return Err(HttpError{HttpErrorKind::Request, false, "network closed"});
  auto t = std::make_shared<Transfer>(multi->strand, options_.read_timeout);
  // The limit and the streaming flag are read before the request is moved away, and the move comes
  // before setup, which gives curl pointers into the stored request.
  t->body_limit = request.body_limit.value_or(options_.max_body_bytes);
  t->streaming = request.stream_body;
  t->request = std::move(request);
  t->multi = multi;
  if (auto s = setup(*t, options_); !s) co_return Err(std::move(s).error());
  multi->start(t);
  // Named callables: g++ 12 destroys temporaries inside co_await twice.
  std::function<void()> on_cancel = [multi, w = std::weak_ptr<Transfer>(t)] {
    // The callback holds the Transfer weakly, so a pending wait does not become one more owner of
    // it.
    if (auto t = w.lock()) multi->abort(t, HttpError{HttpErrorKind::Request, false, "request cancelled"});
  };
  auto wait = t->head.wait(std::move(on_cancel));
  auto head = co_await std::move(wait);
  if (!head) co_return Err(std::move(head).error());
  co_return Response(std::move(t));
}

Response::Response(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&& o) noexcept {
  if (this != &o) {
    // The old transfer moves into a local whose destructor aborts it if it is unfinished. On
    // self-assignment this would throw away the response's own transfer, hence the check.
    Response old(std::move(*this));
    t_ = std::move(o.t_);
  }
  return *this;
}

// A moved-from Response has no transfer. Otherwise abort only posts to the strand, so the
// destructor can run on another thread without touching curl.
Response::~Response() {
  if (!t_) return;
  if (!t_->done.fired()) {
    if (auto m = t_->multi.lock()) m->abort(t_, HttpError{HttpErrorKind::Body, false, "answer dropped"});
  }
}

std::uint16_t Response::status() const { return t_->status; }
std::optional<std::uint64_t> Response::content_length() const { return announced_length(t_->headers); }
const Headers& Response::headers() const { return t_->headers; }
bool Response::redirected() const { return t_->redirects_seen > 0; }

// After a successful end the body has been moved into `done`, so this returns null then as well.
Bytes Response::partial_body() const {
  // Once `done` fired nothing writes the body any more.
  if (!t_ || t_->streaming || !t_->done.fired() || !t_->body) return nullptr;
  return t_->body;
}

asio::awaitable<HttpResult<Bytes>> Response::read_all() {
  auto t = t_;
  std::function<void()> on_cancel = [w = std::weak_ptr<Transfer>(t)] {
    if (auto t = w.lock())
      if (auto m = t->multi.lock()) m->abort(t, HttpError{HttpErrorKind::Body, false, "body read cancelled"});
  };
  auto wait = t->done.wait(std::move(on_cancel));
  auto r = co_await std::move(wait);
  if (!r) {
    HttpError e = std::move(r).error();
    // `done` can carry another kind, such as the Request error set by Multi::close, so it is
    // changed to Body here.
    e.kind = HttpErrorKind::Body;
    co_return Err(std::move(e));
  }
  co_return std::move(r).value();
}

// Each round looks at the stream once under its lock: it takes what is held, notes the end, or
// leaves a waker and sleeps until the next round.
asio::awaitable<HttpResult<std::vector<std::uint8_t>>> Response::read_chunk() {
  auto t = t_;
  auto body_error = [](HttpError e) {
    e.kind = HttpErrorKind::Body;
    return e;
  };
  for (;;) {
    auto shot = std::make_shared<detail::OneShot<int>>();
    bool resume = false;
    std::vector<std::uint8_t> piece;
    bool ended = false;
    {
      std::lock_guard lock(t->stream.m);
      if (!t->stream.held.empty()) {
        // Takes everything held at once. Held bytes are checked before `done`, so data that came
        // before a failure is still delivered first.
        piece.swap(t->stream.held);
        resume = std::exchange(t->stream.paused, false);
      } else if (t->done.fired()) {
        ended = true;
      } else {
        // Registered under the same lock as the checks above. The multi completes `done` before it
        // calls wake_stream, so an end arriving now either was seen here or finds this waker.
        t->stream.wake = [shot] { shot->complete(0); };
      }
    }
    if (resume) {
      if (auto m = t->multi.lock()) {
        // curl_easy_pause must run on the strand and may call on_write again at once. The transfer
        // can end before the post runs, hence the test of finished.
        asio::post(m->strand, [t] {
          if (t->finished) return;
          t->touch();
          curl_easy_pause(t->easy, CURLPAUSE_CONT);
        });
      }
    }
    if (!piece.empty()) co_return piece;
    if (ended) {
      // The end is taken from `done` once and kept for later calls.
      if (!t->stream.end) {
        std::function<void()> no_cancel = [] {};
        auto wait = t->done.wait(std::move(no_cancel));
        auto r = co_await std::move(wait);
        t->stream.end = r ? HttpResult<Unit>(Unit{}) : HttpResult<Unit>(Err(body_error(std::move(r).error())));
      }
      if (!*t->stream.end) co_return Err(t->stream.end->error());
      // Empty means the end without doubt, since a piece is returned above only when it has bytes.
      co_return std::vector<std::uint8_t>{};
    }
    std::function<void()> on_cancel = [w = std::weak_ptr<Transfer>(t)] {
      if (auto t = w.lock())
        if (auto m = t->multi.lock()) m->abort(t, HttpError{HttpErrorKind::Body, false, "body read cancelled"});
    };
    auto wait = shot->wait(std::move(on_cancel));
    (void)co_await std::move(wait);
  }
}

}  // namespace player::net
