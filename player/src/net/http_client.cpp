/*
 * Fetches whole bodies or byte ranges over HTTP, with an interceptor in front and retries around
 * the fetch. The public calls lead to dispatch, which has the interceptor prepare the request once
 * and then loops over execute, one attempt per turn. execute sends manifests through the balancer
 * and other kinds through the direct client, and dispatch turns its Attempt into a result, a retry
 * or an error. For a plain range, bytes of a broken answer collect in a PartialRange, so the next
 * turn asks only for the rest.
 */
#include "net/http_client.h"

#include <cctype>
#include <cstdlib>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/body_pool.h"
#include "utils/log.h"

namespace player::net {

namespace asio = boost::asio;

namespace {

// first and last of "bytes=first-last".
std::optional<std::pair<std::uint64_t, std::uint64_t>> range_bounds(std::string_view r) {
  if (r.rfind("bytes=", 0) != 0) return std::nullopt;
  r.remove_prefix(6);
  auto dash = r.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto parse = [](std::string_view p) -> std::optional<std::uint64_t> {
    auto ws = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!p.empty() && ws(p.front())) p.remove_prefix(1);
    while (!p.empty() && ws(p.back())) p.remove_suffix(1);
    if (!p.empty() && p.front() == '+') p.remove_prefix(1);
    if (p.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return std::nullopt;
      std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, so v cannot wrap: with v at 1844674407370955161 a digit 5 still
      // fits and gives UINT64_MAX, while 6 is refused.
      if (v > (UINT64_MAX - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
    return v;
  };
  // Open forms such as "bytes=500-" or "bytes=-500" fail because one side is empty, and a list
  // such as "bytes=0-1,5-6" fails on its comma.
  auto first = parse(r.substr(0, dash));
  auto last = parse(r.substr(dash + 1));
  if (!first || !last || *last < *first) return std::nullopt;
  // 0 to UINT64_MAX spans 2^64 bytes, a length the type cannot hold; refusing it lets range_len
  // add 1 without wrapping.
  if (*last - *first == UINT64_MAX) return std::nullopt;
  return std::pair{*first, *last};
}

}  // namespace

// Both ends are inclusive, hence the 1 added: "bytes=100-199" gives 199 - 100 + 1 = 100.
std::optional<std::uint64_t> range_len(std::string_view r) {
  auto b = range_bounds(r);
  if (!b) return std::nullopt;
  return b->second - b->first + 1;
}

// The bytes one attempt asks for: `from`..`last` of the range, `kept` the
// origin of what is held before `from` (null when nothing is).
struct HttpClient::Ask {
  std::uint64_t from = 0;
  std::uint64_t last = 0;
  const RangeOrigin* kept = nullptr;
  std::uint64_t held = 0;
};

struct HttpClient::Attempt {
  // Answer covers any status, even one whose body was dropped unread; BodyBroke means a 2xx head
  // came but its body failed; NoResponse also stands for every failure on the manifest route.
  enum class Kind { NoResponse, BodyBroke, Answer } kind = Kind::NoResponse;
  std::string error;
  std::uint16_t status = 0;
  Bytes body;
  // The body passed the request's limit; the same server would send it again.
  bool too_large = false;
  std::optional<std::uint64_t> announced;  // Content-Length of that answer
  std::chrono::steady_clock::time_point head_at{};
  // The answer to a request for the rest does not continue what is held.
  bool resume_refused = false;
  // Where the answer's bytes may be kept from, and those that came before
  // a body broke off.
  std::optional<RangeOrigin> origin;
  Bytes partial;
};

std::shared_ptr<HttpClient> HttpClient::create(NetContextPtr net, HttpClientOptions options) {
  ClientOptions o = client_builder(std::chrono::seconds(10), options.ca_file);
  o.allow_http = options.allow_http;
  o.http1_only = options.http1_only;
  auto client = Client::build(net, std::move(o));
  if (!client) {
    QM_ERROR("player::net", "[net] media HTTP client: {}", client.error().text());
    std::abort();
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(options), std::move(net), std::move(client).value()));
}

// The context is held weakly, so this pointer does not keep it alive. All three slots are filled
// here, which lets dispatch dereference them without a null check.
HttpClient::HttpClient(HttpClientOptions options, NetContextPtr net, ClientPtr client)
    : options_(std::move(options)),
      net_(net),
      client_(std::move(client)),
      interceptor_(std::make_shared<NoopInterceptor>()),
      retry_policy_(std::make_shared<const RetryPolicy>()),
      interceptor_timeout_(std::make_shared<const std::chrono::nanoseconds>(options_.interceptor_timeout)) {}

void HttpClient::set_interceptor(std::shared_ptr<RequestInterceptor> interceptor) {
  interceptor_.store(std::make_shared<InterceptorHandle>(std::move(interceptor)));
}

void HttpClient::set_retry_policy(RetryPolicy policy) {
  retry_policy_.store(std::make_shared<const RetryPolicy>(policy));
}

// A balancer from the options needs no context. The shared one does, and once the context is gone
// execute reports "network closed".
std::optional<net_balance::Balancer> HttpClient::balancer() const {
  if (options_.balancer) return options_.balancer;
  auto net = net_.lock();
  if (!net) return std::nullopt;
  return net_balance::global(*net, options_.ca_file);
}

asio::awaitable<Result<Bytes>> HttpClient::get(RequestKind kind, std::string url) {
  return dispatch(kind, std::move(url), std::nullopt);
}

asio::awaitable<Result<Bytes>> HttpClient::get(RequestKind kind, std::string url, std::uint64_t body_limit) {
  return dispatch(kind, std::move(url), std::nullopt, body_limit);
}

asio::awaitable<Result<Bytes>> HttpClient::get_range(RequestKind kind, std::string url, std::uint64_t first,
                                                     std::uint64_t last, std::chrono::steady_clock::time_point* head_at,
                                                     TransferMeter* meter, PartialRange* partial) {
  // No body limit is passed because execute derives it from the range: 0 and 99 become
  // "bytes=0-99" and a cap of 100 bytes.
  return dispatch(kind, std::move(url), fmt::format("bytes={}-{}", first, last), std::nullopt, head_at, meter,
                  partial);
}

// Makes one attempt and leaves the choice of another to dispatch. Failures come back as values, so
// the error text travels with the status and any bytes that arrived.
asio::awaitable<HttpClient::Attempt> HttpClient::execute(RequestKind kind, const PreparedRequest& p,
                                                         const std::optional<std::string>& range,
                                                         std::optional<std::uint64_t> body_limit,
                                                         TransferMeter* meter, const Ask* ask) {
  Request req;
  req.method = p.method.value_or("GET");
  req.url = p.url;
  req.headers = p.headers;
  if (range) {
    req.headers.emplace_back("Range", *range);
    // A ranged answer never needs more than the asked bytes.
    req.body_limit = range_len(*range);
  }
  // The smaller cap wins: a range of 100 bytes with a limit of 50 stops at 50, and without a range
  // the limit stands alone.
  if (body_limit) req.body_limit = std::min(req.body_limit.value_or(*body_limit), *body_limit);
  req.body = p.body;
  // Cleared before sending, so a reader does not mistake the previous attempt's head or body for
  // this one's.
  if (meter) {
    meter->head_ns.store(0);
    meter->body->reset({});
    meter->resumed_from.store(ask ? ask->held : 0);
    req.progress = meter->body;
  }
  Attempt a;
  // The balancer hands back a complete answer, so this route sets no head time, origin or partial
  // bytes, and a manifest is not resumed.
  if (kind == RequestKind::Manifest) {
    if (auto v = validate(req, options_.allow_http); !v) {
      a.error = v.error().text();
      co_return a;
    }
    auto route = balancer();
    if (!route) {
      a.error = "network closed";
      co_return a;
    }
    auto got = co_await route->send_full(std::move(req));
    if (!got) {
      a.error = got.error().text();
      a.too_large = got.error().too_large;
      co_return a;
    }
    a.kind = Attempt::Kind::Answer;
    a.status = got->status;
    a.body = std::move(got->body);
    co_return a;
  }
  auto sent = co_await client_->send(std::move(req));
  if (!sent) {
    a.error = sent.error().text();
    co_return a;
  }
  Response resp = std::move(sent).value();
  a.head_at = std::chrono::steady_clock::now();
  if (meter) meter->head_ns.store(a.head_at.time_since_epoch().count());
  a.status = resp.status();
  const RangeAnswer answer{a.status, &resp.headers(), resp.redirected()};
  // A status worth retrying is no verdict on the held bytes: it skips this branch, and dispatch
  // keeps them and asks for the same rest again.
  if (ask && ask->kept && !retried_status(a.status) && !continues(*ask->kept, ask->from, p.url, answer)) {
    // Not the rest of those bytes: dropped unread, the range starts over.
    a.kind = Attempt::Kind::Answer;
    a.resume_refused = true;
    co_return a;
  }
  if (a.status < 200 || a.status > 299) {
    a.kind = Attempt::Kind::Answer;  // dropped unread
    co_return a;
  }
  if (ask) a.origin = keepable_origin(p.url, ask->from, ask->last, answer);
  auto body = co_await resp.read_all();
  if (!body) {
    a.kind = Attempt::Kind::BodyBroke;
    a.error = fmt::format("body read: {}", body.error().text());
    a.too_large = body.error().too_large;
    a.announced = resp.content_length();
    if (a.origin) a.partial = resp.partial_body();
    co_return a;
  }
  a.kind = Attempt::Kind::Answer;
  a.body = std::move(body).value();
  co_return a;
}

asio::awaitable<Result<Bytes>> HttpClient::dispatch(RequestKind kind, std::string url, std::optional<std::string> range,
                                                    std::optional<std::uint64_t> body_limit,
                                                    std::chrono::steady_clock::time_point* head_at,
                                                    TransferMeter* meter, PartialRange* partial) {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  std::shared_ptr<RequestInterceptor> interceptor = interceptor_.load();
  std::chrono::nanoseconds limit = *interceptor_timeout_.load();
  auto ex = co_await asio::this_coro::executor;

  std::optional<Result<PreparedRequest>> prepared;
  auto now = std::chrono::steady_clock::now();
  // Adding such a limit to now would overflow the clock, so a huge one such as nanoseconds::max()
  // means waiting without a timer.
  if (limit > std::chrono::steady_clock::time_point::max() - now) {
    prepared = co_await interceptor->intercept(url, kind);
  } else {
    asio::steady_timer timer(ex, now + limit);
    // Whichever finishes first cancels the other; index 1 is the timer, so the interceptor ran out
    // of time.
    auto r = co_await (interceptor->intercept(url, kind) || timer.async_wait(asio::use_awaitable));
    if (r.index() == 1) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
      co_return Err(Error(fmt::format("interceptor timeout ({}ms)", ms)));
    }
    prepared = std::move(std::get<0>(r));
  }
  if (!prepared->ok()) co_return Err(Error(fmt::format("interceptor: {}", prepared->error().full())));
  const PreparedRequest p = std::move(*prepared).value();

  const RetryPolicy policy = *retry_policy_.load();
  auto delay = policy.base_delay;
  std::optional<std::string> last_error;
  // A plain "bytes=first-last" range keeps what an answer that broke off
  // brought, and the next attempt asks for the rest.
  const auto bounds = range ? range_bounds(*range) : std::nullopt;
  PartialRange own;
  // Null turns resuming off: without plain bounds there is no way to tell which bytes are missing.
  PartialRange* keep = bounds ? (partial ? partial : &own) : nullptr;
  for (std::uint32_t attempt = 0; attempt < policy.max_retries;) {
    // Compared with the interceptor's address, not the caller's. Bytes from another address or
    // range must go before they could be joined to this answer.
    if (keep && !keep->holds_start_of(p.url, bounds->first, bounds->second)) keep->clear();
    std::optional<Ask> ask;
    std::optional<std::string> asked_range = range;
    if (keep) {
      // With 100-199 asked for and 30 bytes held, from becomes 130 and the request
      // "bytes=130-199", 70 bytes long.
      ask = Ask{bounds->first, bounds->second, nullptr, keep->bytes.size()};
      if (!keep->empty()) {
        ask->from = bounds->first + keep->bytes.size();
        ask->kept = &keep->origin;
        asked_range = fmt::format("bytes={}-{}", ask->from, bounds->second);
        QM_DEBUG("player::net", "[net] {} bytes {}-{}: {} held, asking for {}", p.url, bounds->first, bounds->second,
                 keep->bytes.size(), *asked_range);
      }
    }
    auto executing = execute(kind, p, asked_range, body_limit, meter, ask ? &*ask : nullptr);
    Attempt a = co_await std::move(executing);
    if (a.resume_refused) {
      // Another resource, or a server that does not answer ranges as
      // asked: the whole range again, at once.
      QM_INFO("player::net", "[net] {}: answer {} does not continue the {} bytes held; asking for {} again", p.url,
              a.status, keep->bytes.size(), *range);
      // With nothing held, the next turn cannot be refused, so leaving the attempt uncounted does
      // not loop for ever.
      keep->clear();
      continue;
    }
    ++attempt;
    if (a.kind == Attempt::Kind::Answer && a.status >= 200 && a.status <= 299) {
      std::size_t got = a.body ? a.body->size() : 0;
      auto asked = asked_range ? range_len(*asked_range) : std::nullopt;
      // The length is that of this attempt's own request, so a resumed one is checked against the
      // rest. A 200 with exactly the asked length passes.
      if (asked && a.status != 206 && got != *asked)
        co_return Err(Error(fmt::format("http {} ignored Range: got {} bytes, asked for {}", a.status, got, *asked)));
      // Callers index segments by the asked length: a short partial answer is no success.
      if (asked && a.status == 206 && got < *asked)
        co_return Err(Error(fmt::format("range answer too short: got {} bytes, asked for {}", got, *asked)));
      if (head_at && a.head_at != std::chrono::steady_clock::time_point{}) *head_at = a.head_at;
      Bytes body = a.body ? a.body : make_bytes(std::vector<std::uint8_t>{});
      if (keep && !keep->empty()) {
        // Held bytes come first because they precede the new ones in the range: 30 held and 70
        // received give the 100 asked for.
        auto joined = detail::take_body_buffer(keep->bytes.size() + body->size());
        joined->insert(joined->end(), keep->bytes.begin(), keep->bytes.end());
        joined->insert(joined->end(), body->begin(), body->end());
        body = Bytes(std::move(joined));
      }
      if (keep) keep->clear();
      co_return body;
    }
    if (keep && a.kind == Attempt::Kind::BodyBroke) {
      // Without an origin a later answer could not be matched to these bytes, and an over-long
      // body ends the call just below.
      if (a.too_large || !a.origin) {
        keep->clear();
      } else if (a.partial && !a.partial->empty()) {
        // What came is exactly the bytes from ask->from on (checked at the head).
        if (keep->empty()) keep->origin = *a.origin;
        keep->bytes.insert(keep->bytes.end(), a.partial->begin(), a.partial->end());
      }
    }
    // Ends the call without a retry. Only a ranged request on the direct route gets the range
    // wording; otherwise the error text is passed on as it is.
    if (a.too_large) {
      auto asked = asked_range ? range_len(*asked_range) : std::nullopt;
      if (!asked || a.kind != Attempt::Kind::BodyBroke) co_return Err(Error(std::move(a.error)));
      std::string got = a.announced ? std::to_string(*a.announced) : fmt::format("more than {}", *asked);
      if (a.status == 206)
        co_return Err(Error(fmt::format("range answer too long: got {} bytes, asked for {}", got, *asked)));
      co_return Err(Error(fmt::format("http {} ignored Range: got {} bytes, asked for {}", a.status, got, *asked)));
    }
    if (a.kind == Attempt::Kind::Answer) {
      std::string text = fmt::format("http {}", a.status);
      if (!retried_status(a.status)) co_return Err(Error(std::move(text)));
      last_error = std::move(text);
    } else {
      last_error = std::move(a.error);
    }
    // No wait after the last attempt: three attempts have at most two pauses, the first based on
    // base_delay and the next on the scaled delay.
    if (attempt < policy.max_retries) {
      asio::steady_timer sleep(ex, jittered(delay, policy.jitter));
      co_await sleep.async_wait(asio::use_awaitable);
      delay = scale_delay(delay, policy.max_delay, policy.multiplier);
    }
  }
  // Reached only when max_retries is 0, since every counted attempt that did not return has set
  // last_error.
  if (!last_error) co_return Err(Error("exhausted retries"));
  co_return Err(Error(std::move(*last_error)));
}

}  // namespace player::net
