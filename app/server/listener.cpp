#include "server/listener.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/logger.hpp"
#include "platform/sockets.hpp"
#include "server/connection.hpp"

namespace nimbrel {
namespace {

using Clock = Connection::Clock;
using ConnectionPtr = std::unique_ptr<Connection>;

// A request thread with nothing to do for this long ends; a burst leaves no crowd behind.
constexpr auto kThreadIdle = std::chrono::seconds(30);
// Descriptors kept free of connections for files, the database, pixiv transfers and FFmpeg.
constexpr std::size_t kReservedDescriptors = 512;
// How long a thread that has just answered waits on the same connection for its next request
// before parking it. A busy client (a page loading, a poller) sends it within a moment; catching
// it here spares the waiting room and a thread handoff, at the cost of a thread held this long.
constexpr int kLingerMs = 20;
// After the head, a body may take the head's time plus one second per this many bytes: a client
// that trickles its body cannot hold a request thread for days.
constexpr long long kBodyBytesPerSecond = 8 * 1024;
// The waiting room reads at most this much of a request head; a longer one goes to a thread,
// which reads the rest under the head deadline.
constexpr std::size_t kHeadLook = 8192;
// Requests a room answers on one connection before it hands the connection to a thread.
constexpr std::size_t kQuickBurst = 64;
// Waiting rooms: one per core, up to this many.
constexpr std::size_t kMaxRooms = 8;

// httplib hands every accepted socket to its task queue; ours only parks it, on the accepting
// thread, so accepting never waits for (or makes) a thread.
class ParkOnAccept : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

thread_local Connection* t_connection = nullptr;
thread_local int t_head_timeout_ms = 15000;
thread_local bool t_head_received = false;
thread_local bool t_close = false;

int to_ms(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

}  // namespace

// Shared with the threads (held by each), so it outlives the last of them.
struct Listener::State {
  ListenerLimits limits;
  Listener* owner;
  int read_timeout_ms = 5000;
  int write_timeout_ms = 5000;
  std::chrono::milliseconds keep_alive{30000};

  // Guards the fields below it: connections ready for a thread and the thread counts.
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable quiet;
  std::deque<ConnectionPtr> ready;
  std::size_t threads = 0;
  std::size_t idle_threads = 0;
  std::size_t busy = 0;
  bool stopping = false;

  enum class Head { Ready, Partial, Nothing, Gone };

  // A head is ready when its blank line has arrived, or when it is longer than we look at (the
  // request thread then reads the rest under the head deadline).
  static Head classify(std::string_view seen) {
    if (seen.empty()) return Head::Nothing;
    if (seen.find("\n\r\n") != std::string_view::npos || seen.find("\n\n") != std::string_view::npos ||
        seen.size() >= kHeadLook) {
      return Head::Ready;
    }
    return Head::Partial;
  }

  // A waiting room: connections between requests, watched by one thread that also answers their
  // quick requests. There is one per core, each with its share of the connections.
  struct Room {
    explicit Room(State& owner_state) : state(owner_state) {}
    State& state;
    // Guards parked connections, by their descriptor and by their deadline.
    std::mutex mutex;
    struct Parked {
      ConnectionPtr connection;
      Clock::time_point until;
      bool head_started = false;
    };
    std::map<native_socket, Parked> parked;
    std::set<std::pair<Clock::time_point, native_socket>> deadlines;
    bool closed = false;
    net::ReadinessPoller poller;
    std::thread thread;

    void park(ConnectionPtr connection, Clock::time_point until) {
      std::lock_guard lock(mutex);
      if (closed) return;
      const native_socket fd = connection->native();
      deadlines.emplace(until, fd);
      parked.emplace(fd, Parked{std::move(connection), until});
      poller.add(fd);
    }

    // Unlocked helper: takes a parked connection out of the room.
    ConnectionPtr unpark(std::map<native_socket, Parked>::iterator it) {
      poller.remove(it->first);
      deadlines.erase({it->second.until, it->first});
      ConnectionPtr connection = std::move(it->second.connection);
      parked.erase(it);
      return connection;
    }

    bool evict_longest_idle() {
      std::lock_guard lock(mutex);
      if (deadlines.empty()) return false;
      unpark(parked.find(deadlines.begin()->second));
      return true;
    }

    void loop() {
      std::vector<native_socket> readable;
      std::vector<ConnectionPtr> woken;
      for (;;) {
        int timeout_ms = 1000;
        {
          std::lock_guard lock(mutex);
          if (closed) return;
          if (!deadlines.empty()) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadlines.begin()->first - Clock::now());
            timeout_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 1000));
          }
        }
        poller.wait(readable, timeout_ms);
        {
          std::lock_guard lock(mutex);
          if (closed) return;
          for (native_socket fd : readable) {
            auto it = parked.find(fd);
            if (it == parked.end()) continue;
            const Head head = take_requests(it);
            if (head == Head::Ready) {
              woken.push_back(unpark(it));
            } else if (head == Head::Gone) {
              unpark(it);
            } else {
              poller.rearm(fd);
              // Only a whole head gets a thread: a client that sends it a byte at a time waits
              // here, and only until the head deadline.
              if (head == Head::Partial && !it->second.head_started) {
                it->second.head_started = true;
                const auto until = Clock::now() + std::chrono::milliseconds(state.limits.head_timeout_ms);
                if (until < it->second.until) reschedule(it, until);
              }
            }
          }
          const auto now = Clock::now();
          while (!deadlines.empty() && deadlines.begin()->first <= now) {
            unpark(parked.find(deadlines.begin()->second));  // closed as it goes
          }
        }
        for (auto& connection : woken) state.dispatch(std::move(connection));
        woken.clear();
      }
    }

    // Moves a parked connection's deadline (unlocked helper).
    void reschedule(std::map<native_socket, Parked>::iterator it, Clock::time_point until) {
      deadlines.erase({it->second.until, it->first});
      it->second.until = until;
      deadlines.emplace(until, it->first);
    }

    // Reads what has arrived on a parked connection and answers the plain requests at its front
    // through the quick lane, for as long as the client keeps them coming; says what is left. Reads
    // until nothing more waits, since the poller reports a connection again only when more arrives.
    Head take_requests(std::map<native_socket, Parked>::iterator it) {
      Parked& entry = it->second;
      Connection& connection = *entry.connection;
      std::size_t answered = 0;
      Head left = Head::Nothing;
      for (;;) {
        const long long n = connection.take_waiting(kHeadLook);
        for (;;) {
          const std::string_view seen = connection.buffered();
          const std::size_t length = head_length(seen);
          if (length == 0 || !state.owner->quick_lane_) break;
          // A client that keeps requests coming gets a thread after a while: the room's other
          // connections must not wait on one of them.
          if (answered == kQuickBurst) return Head::Ready;
          const auto plain = plain_get(seen.substr(0, length));
          std::optional<std::string> reply;
          if (plain) {
            try {
              reply = state.owner->quick_lane_(*plain, connection.remote_ip());
            } catch (...) {
              reply.reset();  // the request thread answers it, error and all
            }
          }
          if (!reply) break;
          connection.consume(length);
          ++answered;
          // What the client does not take at once a thread sends, under the write timeout.
          if (!connection.send_waiting(*reply)) return connection.has_output() ? Head::Ready : Head::Gone;
        }
        left = classify(connection.buffered());
        if (n == 0) return left == Head::Ready ? Head::Ready : Head::Gone;
        if (n < 0 || left == Head::Ready) break;
      }
      if (answered > 0) {
        entry.head_started = false;
        reschedule(it, Clock::now() + state.keep_alive);
      }
      return left;
    }

    void close() {
      {
        std::lock_guard lock(mutex);
        closed = true;
      }
      poller.wake();
      if (thread.joinable()) thread.join();
      std::lock_guard lock(mutex);
      for (auto& [fd, entry] : parked) poller.remove(fd);
      parked.clear();
      deadlines.clear();
    }
  };
  std::vector<std::unique_ptr<Room>> rooms;

  Room& room_of(native_socket fd) { return *rooms[static_cast<std::size_t>(fd) % rooms.size()]; }

  std::size_t open_connections() {
    std::size_t n = 0;
    for (auto& room : rooms) {
      std::lock_guard lock(room->mutex);
      n += room->parked.size();
    }
    std::lock_guard lock(mutex);
    return n + ready.size() + busy;
  }

  void park(ConnectionPtr connection, Clock::time_point until) {
    Room& room = room_of(connection->native());
    room.park(std::move(connection), until);
  }

  // Past the connection cap: the connection idle the longest, of every room, gives way.
  bool evict_longest_idle() {
    Room* oldest = nullptr;
    Clock::time_point oldest_until;
    for (auto& room : rooms) {
      std::lock_guard lock(room->mutex);
      if (!room->deadlines.empty() && (oldest == nullptr || room->deadlines.begin()->first < oldest_until)) {
        oldest = room.get();
        oldest_until = room->deadlines.begin()->first;
      }
    }
    return oldest != nullptr && oldest->evict_longest_idle();
  }

  void close_rooms() {
    for (auto& room : rooms) room->close();
  }

  // A connection with a request to read: an idle thread takes it, or a new one, up to the cap;
  // past the cap it waits for the next thread that frees up.
  void dispatch(ConnectionPtr connection) {
    std::lock_guard lock(mutex);
    if (stopping) return;
    ready.push_back(std::move(connection));
    if (idle_threads >= ready.size()) {
      work.notify_one();
      return;
    }
    if (threads >= limits.max_threads) return;
    try {
      std::thread(&State::thread_loop, this, owner->state_).detach();
      ++threads;
    } catch (const std::system_error& e) {
      // Out of threads (a memory limit): the connections wait for a running thread, and are
      // closed only when there is none to wait for.
      if (threads == 0) ready.clear();
      logger().warning("无法创建请求线程：{}", e.what());
    }
  }

  void thread_loop(std::shared_ptr<State> keep_alive_state) {
    (void)keep_alive_state;
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle_threads;
      work.wait_for(lock, kThreadIdle, [this] { return !ready.empty() || stopping; });
      --idle_threads;
      if (ready.empty() || stopping) break;
      ConnectionPtr connection = std::move(ready.front());
      ready.pop_front();
      ++busy;
      lock.unlock();
      bool keep = false;
      try {
        owner->serve(*connection, keep);
      } catch (...) {
        keep = false;
      }
      if (keep) park(std::move(connection), Clock::now() + this->keep_alive);
      connection.reset();
      lock.lock();
      --busy;
      quiet.notify_all();
    }
    --threads;
    quiet.notify_all();
  }
};

Listener::Listener(ListenerLimits limits) : state_(std::make_shared<State>()) {
  const std::size_t descriptors = net::raise_open_file_limit();
  const std::size_t usable =
      descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors : descriptors / 2;
  limits.max_connections = std::min(limits.max_connections, usable);
  state_->limits = limits;
  state_->owner = this;
  new_task_queue = [] { return new ParkOnAccept; };
  // One room per core answers quick requests on every core, as a server of one worker per core
  // does; more would only take turns.
  const std::size_t cores = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxRooms);
  for (std::size_t i = 0; i < cores; ++i) state_->rooms.push_back(std::make_unique<State::Room>(*state_));
  for (auto& room : state_->rooms) room->thread = std::thread([r = room.get()] { r->loop(); });
}

Listener::~Listener() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->ready.clear();
  }
  state_->work.notify_all();
  state_->close_rooms();
}

void Listener::stop_accepting() {
  if (is_running()) {
    stop();
  } else {
    // The accept loop has not started: it finds no socket when it does and ends at once. Shutting
    // the socket before closing it also ends an accept that began in between.
    net::close_socket(static_cast<native_socket>(svr_sock_.exchange(INVALID_SOCKET)));
  }
}

void Listener::head_received(long long body_bytes) {
  t_head_received = true;
  if (t_connection == nullptr) return;
  const long long budget_ms = t_head_timeout_ms + std::max(0LL, body_bytes) * 1000 / kBodyBytesPerSecond;
  t_connection->set_deadline(Clock::now() + std::chrono::milliseconds(budget_ms));
}

void Listener::close_after_reply() { t_close = true; }

bool Listener::process_and_close_socket(socket_t sock) {
  State& s = *state_;
  s.read_timeout_ms = to_ms(read_timeout_sec_, read_timeout_usec_);
  s.write_timeout_ms = to_ms(write_timeout_sec_, write_timeout_usec_);
  s.keep_alive = std::chrono::seconds(keep_alive_timeout_sec_);
  auto connection =
      std::make_unique<Connection>(static_cast<native_socket>(sock), s.read_timeout_ms, s.write_timeout_ms);
  if (s.open_connections() >= s.limits.max_connections && !s.evict_longest_idle()) {
    return false;  // every connection is busy with a request: this one is closed
  }
  s.park(std::move(connection), Clock::now() + s.keep_alive);
  return true;
}

void Listener::serve(Connection& connection, bool& keep) {
  struct Current {
    explicit Current(Connection& c) { t_connection = &c; }
    ~Current() { t_connection = nullptr; }
  } current(connection);
  t_head_timeout_ms = state_->limits.head_timeout_ms;
  keep = false;
  // The room answered a request the client was slow to take: the rest of the reply goes first.
  if (connection.has_output()) {
    if (!connection.flush()) return;
    if (State::classify(connection.buffered()) != State::Head::Ready) {
      keep = true;
      return;
    }
  }
  for (;;) {
    t_head_received = false;
    t_close = false;
    connection.set_deadline(Clock::now() + std::chrono::milliseconds(state_->limits.head_timeout_ms));
    bool stopping;
    {
      std::lock_guard lock(state_->mutex);
      stopping = state_->stopping;
    }
    bool closed = false;
    const bool ok = process_request(connection, stopping, closed, nullptr) && connection.flush();
    // A request that never reached the front (a malformed or late head) ends its connection.
    if (!ok || closed || t_close || !t_head_received || stopping) return;
    if (connection.has_buffered()) continue;
    // Only while no connection waits for a thread, and only for a whole head: a client sending
    // its head a byte at a time waits in the room, as on its first request.
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->ready.empty() || state_->stopping) break;
    }
    if (!net::wait_readable(connection.native(), kLingerMs)) break;
    if (connection.take_waiting(kHeadLook) == 0) return;
    if (State::classify(connection.buffered()) != State::Head::Ready) break;
  }
  keep = true;
}

bool Listener::drain(double seconds) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    s.ready.clear();
  }
  s.work.notify_all();
  s.close_rooms();
  std::unique_lock lock(s.mutex);
  return s.quiet.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return s.threads == 0; });
}

Listener::Counts Listener::counts() const {
  Counts c;
  {
    for (auto& room : state_->rooms) {
      std::lock_guard lock(room->mutex);
      c.idle_connections += room->parked.size();
    }
  }
  std::lock_guard lock(state_->mutex);
  c.threads = state_->threads;
  c.busy = state_->busy;
  return c;
}

}  // namespace nimbrel
