// Internal: the curl multi handle on an Asio strand, and one transfer.
// Everything that touches CURLM or CURL runs on Multi::strand.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "net/http.h"
#include "net/oneshot.h"

namespace player::net {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(Strand strand, std::chrono::milliseconds read_timeout);
  ~Transfer();

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* connect_to = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  Request request;  // keeps the body alive while curl reads it
  std::weak_ptr<Multi> multi;

  // Strand only until `head` fired; read-only afterwards.
  std::uint16_t status = 0;
  Headers headers;
  std::shared_ptr<std::vector<std::uint8_t>> body;  // set when the head is complete
  std::uint64_t body_limit = 0;
  // Set by a callback that ended the transfer; reported instead of curl's code.
  std::optional<HttpError> failure;
  bool head_fired = false;
  bool request_sent = false;
  bool finished = false;
  long redirects_seen = 0;
  std::atomic<bool> body_wanted{false};

  // Streamed bodies (Request::stream_body): pieces wait in `held`, filled on
  // the strand and taken by read_chunk from any thread, both under `m`.
  struct Stream {
    std::mutex m;
    std::vector<std::uint8_t> held;
    bool paused = false;            // on_write refused a piece; resume on the strand
    std::function<void()> wake;     // the reader waiting for a piece or the end
    std::optional<HttpResult<Unit>> end;  // the reader's own: how the body ended
  } stream;
  bool streaming = false;            // fixed before the transfer starts
  std::uint64_t body_received = 0;   // strand
  // Wakes a waiting reader (after a piece, or once `done` completed).
  void wake_stream();

  detail::OneShot<HttpResult<Unit>> head;
  detail::OneShot<HttpResult<Bytes>> done;

  // Idle limit (strand).
  boost::asio::steady_timer idle;
  std::chrono::steady_clock::time_point last_activity;
  std::chrono::milliseconds read_timeout;

  void touch() { last_activity = std::chrono::steady_clock::now(); }
  // Completes the head and takes a body buffer; may throw (allocation).
  void fire_head();
  void arm_idle();
};

class Multi : public std::enable_shared_from_this<Multi> {
 public:
  static HttpResult<std::shared_ptr<Multi>> create(boost::asio::any_io_executor ex);
  ~Multi();

  // Any thread: hand a prepared transfer to the multi.
  void start(std::shared_ptr<Transfer> t);
  // Any thread: stop a transfer, completing its waits with `why`.
  void abort(std::shared_ptr<Transfer> t, HttpError why);
  // Any thread: ends every transfer; the multi is freed with its last user.
  void close();

  Strand strand;

 private:
  explicit Multi(boost::asio::any_io_executor ex);
  struct Sock {
    explicit Sock(Strand& s, int fd) : d(s, fd), fd(fd) {}
    boost::asio::posix::stream_descriptor d;
    int fd;
    int what = 0;
    bool reading = false;
    bool writing = false;
    bool removed = false;
  };

  static int on_socket(CURL* e, curl_socket_t s, int what, void* userp, void* socketp);
  static int on_timer(CURLM* m, long timeout_ms, void* userp);
  static int on_close_socket(void* clientp, curl_socket_t s);
  int socket_changed(curl_socket_t fd, int what);
  int timer_changed(long timeout_ms);
  void arm(const std::shared_ptr<Sock>& s);
  void action(curl_socket_t fd, int ev);
  void drain_done();
  void finish(CURL* easy, CURLcode code);
  void forget_socket(curl_socket_t fd);

  CURLM* multi_ = nullptr;
  boost::asio::steady_timer timer_;
  bool closed_ = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<Sock>> socks_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;

  friend class Client;
};

// Content-Length when it is a valid number.
std::optional<std::uint64_t> announced_length(const Headers& headers);

// Maps a finished transfer's curl code onto the platform error kinds.
HttpError map_curl_error(CURLcode code, const char* errbuf, bool head_seen, bool request_sent,
                         std::uint16_t last_status);

}  // namespace player::net
