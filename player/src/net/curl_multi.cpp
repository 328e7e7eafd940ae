/*
 * Runs curl's multi handle on an Asio strand. Curl reports which sockets and which timeout it
 * wants watched; these become Asio waits, and each event goes back to curl through action, which
 * then collects finished transfers. start, abort and close may be called from other threads
 * because they only post to the strand, so the socket and transfer tables need no lock. However a
 * running transfer ends, it leaves the active table, is marked finished, and completes `head`
 * before `done`, then wakes a streaming reader.
 */
#include "net/curl_multi.h"

#include <poll.h>
#include <cerrno>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "net/body_pool.h"

namespace player::net {

namespace asio = boost::asio;

// The idle timer is built on the strand, so its handler never runs at the same time as the curl
// callbacks that update last_activity.
Transfer::Transfer(Strand strand, std::chrono::milliseconds read_timeout)
    : idle(strand), read_timeout(read_timeout) {}

// The easy handle goes first because it still points at both lists. It must already be out of the
// multi by now.
Transfer::~Transfer() {
  if (easy) curl_easy_cleanup(easy);
  if (header_list) curl_slist_free_all(header_list);
  if (connect_to) curl_slist_free_all(connect_to);
}

std::optional<std::uint64_t> announced_length(const Headers& headers) {
  auto len = find_header(headers, "content-length");
  // strtoull would accept leading blanks and a sign and turn "-1" into a huge number, so the first
  // character must be a digit.
  if (!len || len->empty() || len->front() < '0' || len->front() > '9') return std::nullopt;
  char* end = nullptr;
  // strtoull sets errno on overflow but never clears it. With the end check below, "12abc" and
  // numbers too large for the type both count as no length.
  errno = 0;
  unsigned long long n = std::strtoull(len->c_str(), &end, 10);
  if (errno != 0 || !end || *end != '\0') return std::nullopt;
  return n;
}

// Does its work once; the flag is set first, so a throw further down does not lead to a second
// try.
void Transfer::fire_head() {
  if (head_fired) return;
  head_fired = true;
  // The header alone never sets the allocation: at most the body limit.
  auto announced = announced_length(headers);
  // The head still completes normally in this case. With a limit of 1000 and a Content-Length of
  // 5000, send returns the answer with its status, and reading the body gives this error.
  if (announced && *announced > body_limit) {
    failure = HttpError{HttpErrorKind::Body, false,
                        fmt::format("answer body of {} bytes exceeds the limit of {} bytes", *announced, body_limit), true};
  }
  if (streaming) {
    body = std::make_shared<std::vector<std::uint8_t>>();
  } else if (status >= 200 && status < 300) {
    std::size_t want = announced ? static_cast<std::size_t>(std::min(*announced, body_limit)) : 0;
    body = detail::take_body_buffer(want);
  } else {
    body = std::make_shared<std::vector<std::uint8_t>>();
  }
  // Comes last because the waiting coroutine may read status and headers from another thread as
  // soon as this completes.
  head.complete(Unit{});
}

// To report an end, call it after `done` has completed, or the woken reader would find neither
// bytes nor an end and go back to waiting.
void Transfer::wake_stream() {
  if (!streaming) return;
  std::function<void()> w;
  {
    std::lock_guard lock(stream.m);
    w = std::move(stream.wake);
    stream.wake = nullptr;
  }
  if (w) w();
}

// The timer is not moved for each piece received; the handler compares times when it expires. With
// a limit of 8000 ms and the last piece at 5000 ms, the expiry at 8000 sees only 3000 ms of
// silence and arms again for 13000.
void Transfer::arm_idle() {
  idle.expires_at(last_activity + read_timeout);
  // Holds the transfer weakly, so a pending idle wait does not keep it alive. A cancelled wait
  // arrives with an error code and does nothing.
  idle.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    auto self = w.lock();
    if (ec || !self || self->finished) return;
    if (std::chrono::steady_clock::now() - self->last_activity < self->read_timeout) {
      self->arm_idle();
      return;
    }
    HttpError e{self->head_fired ? HttpErrorKind::Body : HttpErrorKind::Request, false,
                fmt::format("operation timed out: nothing received for {} ms", self->read_timeout.count())};
    if (auto m = self->multi.lock()) m->abort(self, std::move(e));
  });
}

// The constructor cannot return an error, so a failed curl handle shows as a null multi_ and is
// turned into one here.
HttpResult<std::shared_ptr<Multi>> Multi::create(asio::any_io_executor ex) {
  std::shared_ptr<Multi> m(new Multi(std::move(ex)));
  if (!m->multi_) return Err(HttpError{HttpErrorKind::Builder, false, "curl multi handle could not be created"});
  return m;
}

Multi::Multi(asio::any_io_executor ex) : strand(asio::make_strand(ex)), timer_(strand) {
  multi_ = curl_multi_init();
  if (!multi_) return;
  // Curl keeps a plain pointer to this object, which is valid because the destructor cleans up the
  // curl handle.
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

Multi::~Multi() {
  // Set first because removing handles and cleaning up can call the callbacks below, which return
  // early when closed and leave the tables alone.
  closed_ = true;
  for (auto& [easy, t] : active_) curl_multi_remove_handle(multi_, easy);
  active_.clear();
  for (auto& [fd, s] : socks_) {
    s->removed = true;
    // Gives the descriptor back without closing it, since curl closes its own sockets.
    s->d.release();
  }
  socks_.clear();
  if (multi_) curl_multi_cleanup(multi_);
}

void Multi::start(std::shared_ptr<Transfer> t) {
  asio::post(strand, [self = shared_from_this(), t = std::move(t)] {
    if (self->closed_) {
      t->head.complete(Err(HttpError{HttpErrorKind::Request, false, "client closed"}));
      return;
    }
    if (t->finished) return;  // aborted before it started
    // Curl also closes pooled connections through this callback, so the descriptor can be taken
    // out of Asio first.
    curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETFUNCTION, &Multi::on_close_socket);
    curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETDATA, self.get());
    t->touch();
    // The table must own the transfer before curl sees it, because curl holds plain pointers into
    // it.
    self->active_.emplace(t->easy, t);
    CURLMcode rc = curl_multi_add_handle(self->multi_, t->easy);
    if (rc != CURLM_OK) {
      self->active_.erase(t->easy);
      t->finished = true;
      t->head.complete(Err(HttpError{HttpErrorKind::Builder, false, curl_multi_strerror(rc)}));
    }
  });
}

void Multi::abort(std::shared_ptr<Transfer> t, HttpError why) {
  asio::post(strand, [self = shared_from_this(), t = std::move(t), why = std::move(why)]() mutable {
    // The first ending wins; a later abort of the same transfer changes nothing.
    if (t->finished) return;
    t->finished = true;
    t->idle.cancel();
    // The erase finds nothing if the transfer was never added, and then curl must not be asked to
    // remove it. A start that runs later sees finished and stops.
    if (self->active_.erase(t->easy)) curl_multi_remove_handle(self->multi_, t->easy);
    // If the head was delivered earlier, `done` is what carries the reason to the body reader.
    t->head.complete(Err(why));
    t->done.complete(Err(std::move(why)));
    t->wake_stream();
  });
}

void Multi::close() {
  asio::post(strand, [self = shared_from_this()] {
    if (self->closed_) return;
    // Set before handles are removed, so callbacks made during the removal do not change the
    // socket table. The curl handle itself stays until the destructor.
    self->closed_ = true;
    self->timer_.cancel();
    auto active = std::move(self->active_);
    self->active_.clear();
    for (auto& [easy, t] : active) {
      curl_multi_remove_handle(self->multi_, easy);
      t->finished = true;
      t->idle.cancel();
      HttpError e{HttpErrorKind::Request, false, "client closed"};
      t->head.complete(Err(e));
      t->done.complete(Err(e));
      t->wake_stream();
    }
    for (auto& [fd, s] : self->socks_) {
      s->removed = true;
      s->d.release();
    }
    self->socks_.clear();
  });
}

int Multi::on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  // Nothing may unwind through curl's C frames.
  try {
    return static_cast<Multi*>(userp)->socket_changed(fd, what);
  } catch (...) {
    return -1;  // curl fails the transfers on this socket
  }
}

// Curl calls this whenever its interest in a socket changes. The new interest replaces the old,
// and arm adds only the waits that are not yet pending.
int Multi::socket_changed(curl_socket_t fd, int what) {
  auto* self = this;
  if (self->closed_) return 0;
  if (what == CURL_POLL_REMOVE) {
    self->forget_socket(fd);
    return 0;
  }
  auto it = self->socks_.find(fd);
  if (it == self->socks_.end()) {
    auto s = std::make_shared<Sock>(self->strand, fd);
    it = self->socks_.emplace(fd, std::move(s)).first;
  }
  it->second->what = what;
  self->arm(it->second);
  return 0;
}

// Can run twice for one socket, on curl's remove notice and again on close; the second call finds
// nothing.
void Multi::forget_socket(curl_socket_t fd) {
  auto it = socks_.find(fd);
  if (it == socks_.end()) return;
  it->second->removed = true;
  it->second->d.release();  // cancels its waits; curl closes the fd
  socks_.erase(it);
}

int Multi::on_close_socket(void* clientp, curl_socket_t fd) {
  auto* self = static_cast<Multi*>(clientp);
  // Asio must let go of the descriptor before close, because the system may give the same number
  // to the next socket.
  if (!self->closed_) self->forget_socket(fd);
  return ::close(fd);
}

// Keeps at most one wait per direction, marked by the reading and writing flags. After an event
// the flag is cleared, curl is told, and the socket is armed again if curl still wants it.
void Multi::arm(const std::shared_ptr<Sock>& s) {
  auto self = shared_from_this();
  // Asio's reactor is edge-triggered: a socket that is already ready when
  // the wait starts may never be reported, so check its level first.
  auto ready_now = [](int fd, short ev) {
    pollfd p{fd, ev, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (ev | POLLERR | POLLHUP));
  };
  auto on_ready = [self, s](int bit, bool& flag) {
    flag = false;
    // Interest may have changed between the wait and this handler, so it is checked again before
    // curl is called.
    if (s->removed || self->closed_ || !(s->what & (bit == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT))) return;
    self->action(s->fd, bit);
    // The action may have made curl drop this socket, in which case it must not be armed again.
    if (!s->removed) self->arm(s);
  };
  if ((s->what & CURL_POLL_IN) && !s->reading) {
    s->reading = true;
    if (ready_now(s->fd, POLLIN)) {
      // Posted rather than called directly: arm can run inside curl's socket callback, where
      // calling back into the multi handle is not allowed.
      asio::post(strand, [s, on_ready] { on_ready(CURL_CSELECT_IN, s->reading); });
    } else {
      s->d.async_wait(asio::posix::stream_descriptor::wait_read, [s, on_ready](boost::system::error_code ec) {
        // Releasing the descriptor cancels the wait and leads here; clearing the flag is all that
        // remains to do.
        if (ec) {
          s->reading = false;
          return;
        }
        on_ready(CURL_CSELECT_IN, s->reading);
      });
    }
  }
  if ((s->what & CURL_POLL_OUT) && !s->writing) {
    s->writing = true;
    if (ready_now(s->fd, POLLOUT)) {
      asio::post(strand, [s, on_ready] { on_ready(CURL_CSELECT_OUT, s->writing); });
    } else {
      s->d.async_wait(asio::posix::stream_descriptor::wait_write, [s, on_ready](boost::system::error_code ec) {
        if (ec) {
          s->writing = false;
          return;
        }
        on_ready(CURL_CSELECT_OUT, s->writing);
      });
    }
  }
}

int Multi::on_timer(CURLM*, long timeout_ms, void* userp) {
  try {
    return static_cast<Multi*>(userp)->timer_changed(timeout_ms);
  } catch (...) {
    return -1;
  }
}

int Multi::timer_changed(long timeout_ms) {
  auto* self = this;
  if (self->closed_) return 0;
  // A negative value is curl's request to drop its timer. Zero means as soon as possible and still
  // goes through the timer, since curl must not be called from inside this callback.
  if (timeout_ms < 0) {
    self->timer_.cancel();
    return 0;
  }
  // Setting a new expiry cancels the earlier wait, so only the latest timeout reaches curl.
  self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  self->timer_.async_wait([w = self->weak_from_this()](boost::system::error_code ec) {
    auto m = w.lock();
    if (ec || !m || m->closed_) return;
    m->action(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

void Multi::action(curl_socket_t fd, int ev) {
  // Runs in Asio handlers: an exception must not leave io_context::run. The
  // callbacks catch their own; what is left here is an allocation failure
  // while finishing, after which the idle limit ends the transfers.
  try {
    int running = 0;
    curl_multi_socket_action(multi_, fd, ev, &running);
    // Curl reports finished transfers only through its message queue, so the queue is read after
    // every action.
    drain_done();
  } catch (...) {
  }
}

void Multi::drain_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    // The message is no longer valid once its handle is removed, so finish receives the handle and
    // the result by value.
    if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
  }
}

void Multi::finish(CURL* easy, CURLcode code) {
  auto it = active_.find(easy);
  if (it == active_.end()) return;
  // This copy keeps the transfer alive after the table entry is erased.
  auto t = it->second;
  active_.erase(it);
  curl_multi_remove_handle(multi_, easy);
  t->finished = true;
  t->idle.cancel();
  // A stored failure counts even when curl reports success, as when the announced length was over
  // the limit but no body piece came.
  if (code == CURLE_OK && !t->failure) {
    try {
      // Success with the head still open happens when curl stops at a redirect answer that has no
      // body.
      if (!t->head_fired) {
        long st = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &st);
        if (t->status == 0) t->status = static_cast<std::uint16_t>(st);
        t->fire_head();
      }
      if (!t->failure) {
        if (!t->body) t->body = std::make_shared<std::vector<std::uint8_t>>();
        if (!t->streaming) detail::fit_body_buffer(t->body);
        // The buffer moves into a read-only pointer and the transfer keeps none, so nothing writes
        // to it after it is handed out.
        t->done.complete(Bytes(std::move(t->body)));
        t->wake_stream();
        return;
      }
    } catch (const std::exception& ex) {
      t->failure = HttpError{HttpErrorKind::Body, false, fmt::format("answer body: {}", ex.what())};
    }
  }
  // A callback's failure comes first, because curl knows only that the callback refused and not
  // why.
  HttpError e = t->failure ? *t->failure : map_curl_error(code, t->errbuf, t->head_fired, t->request_sent, t->status);
  t->head.complete(Err(e));
  t->done.complete(Err(std::move(e)));
  t->wake_stream();
}

HttpError map_curl_error(CURLcode code, const char* errbuf, bool head_seen, bool request_sent,
                         std::uint16_t last_status) {
  HttpError e;
  // The error buffer holds the more detailed text; the general text for the code is used when it
  // is empty.
  e.message = (errbuf && *errbuf) ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
      e.connect = true;
      e.kind = HttpErrorKind::Request;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      // A timeout before the request went out counts as a failed connection. After that, the head
      // decides between Request and Body.
      e.connect = !request_sent;
      e.kind = head_seen ? HttpErrorKind::Body : HttpErrorKind::Request;
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      e.kind = HttpErrorKind::Redirect;
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // With 302 as the last status, the refused scheme came from a redirect target. With no such
      // status, it was in the request's own URL.
      e.kind = (last_status >= 300 && last_status < 400) ? HttpErrorKind::Redirect : HttpErrorKind::Builder;
      break;
    case CURLE_URL_MALFORMAT:
      e.kind = HttpErrorKind::Builder;
      break;
    case CURLE_BAD_CONTENT_ENCODING:
      e.kind = HttpErrorKind::Decode;
      break;
    default:
      e.kind = head_seen ? HttpErrorKind::Body : HttpErrorKind::Request;
      break;
  }
  return e;
}

}  // namespace player::net
