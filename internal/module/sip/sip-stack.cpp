#include "internal/module/sip/sip-stack.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <thread>

#include <re.h>
// The stack's own debug output, switched off below.
#define DEBUG_MODULE "velmora-sip"
#define DEBUG_LEVEL 0
extern "C" {
#include <re_dbg.h>
}

namespace velmora::module::sip {

// ---------------------------------------------------------------- CallState

bool CallState::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

CallState::DigitRead CallState::NextDigit(const Context& ctx, std::chrono::milliseconds stall) {
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    if (!digits_.empty()) {
      char c = digits_.front();
      digits_.pop_front();
      return {Read::Digit, c};
    }
    if (ended_) return {Read::Ended, 0};
    if (ctx.Done()) return {Read::Cancelled, 0};
    auto deadline = lastMedia_ + stall;
    if (std::chrono::steady_clock::now() >= deadline) return {Read::Stalled, 0};
    cv_.wait_until(lock, deadline);
  }
}

void CallState::Sleep(const Context& ctx, int64_t ms) const {
  if (ms <= 0) return;
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock lock(mu_);
  while (!ended_ && !ctx.Done() && std::chrono::steady_clock::now() < deadline) cv_.wait_until(lock, deadline);
}

void CallState::MarkEnded() {
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

void CallState::PushDigit(char digit) {
  // Digits wait here while the call's routes run; a caller who floods
  // events cannot grow the queue without end.
  constexpr size_t kMaxQueuedDigits = 1024;
  std::lock_guard lock(mu_);
  if (digits_.size() >= kMaxQueuedDigits) return;
  digits_.push_back(digit);
  cv_.notify_all();
}

void CallState::TouchMedia() {
  std::lock_guard lock(mu_);
  lastMedia_ = std::chrono::steady_clock::now();
}

namespace {

// --------------------------------------------------------------- operations

// One command's outcome, completed by the loop thread.
class Op {
 public:
  void Complete(Error err) {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    err_ = std::move(err);
    cv_.notify_all();
  }
  // Waits for the outcome; when ctx ends first, asks the loop to stop the
  // operation (wake) and still waits for it to let go.
  Error Wait(const Context* ctx, const std::function<void()>& wake) {
    std::shared_ptr<void> onDone;
    if (ctx) {
      onDone = ctx->OnDone([this, wake] {
        cancelled.store(true);
        wake();
      });
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    return err_;
  }
  std::atomic<bool> cancelled{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Error err_;
};

struct Command {
  enum class Kind { Answer, Hangup, Play, Digit, Wake, Quit } kind = Kind::Wake;
  uint64_t call = 0;
  std::shared_ptr<Op> op{};
  std::shared_ptr<const std::vector<uint8_t>> pcmu{};
  char digit = 0;
};

// A send job of one call: a playback or one DTMF character.
struct Job {
  bool play = false;
  std::shared_ptr<Op> op{};
  std::shared_ptr<const std::vector<uint8_t>> pcmu{};
  char digit = 0;
  size_t step = 0;
  uint64_t startMs = 0;
  uint32_t ts = 0;
};

constexpr uint64_t kPacketMs = 20;
constexpr uint32_t kSamplesPerMs = 8;
// One DTMF character: five event packets 20 ms apart, the end three
// times, then a pause before the next character.
constexpr size_t kDigitToneSteps = 5;
constexpr size_t kDigitSteps = 9;
constexpr uint8_t kDigitVolume = 10;
// A telephone event whose end came this long ago and that starts again
// under the same timestamp is a new press.
constexpr uint64_t kEventRestartMs = 100;
constexpr uint64_t kQuitGraceMs = 2000;
constexpr uint16_t kRtpPortMin = 16384;
constexpr uint16_t kRtpPortMax = 32767;

void* idArg(uint64_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }
uint64_t argId(void* arg) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(arg)); }

std::string plText(const struct pl& p) { return p.p && p.l ? std::string(p.p, p.l) : std::string(); }

// Every SIP module sets the same discarding output: the stack logs nothing.
void discardLog(int, const char*, size_t, void*) {}

Error initLibrary() {
  static const int err = [] {
    int e = libre_init();
    dbg_init(DBG_EMERG, DBG_NONE);
    dbg_handler_set(discardLog, nullptr);
    return e;
  }();
  if (err) return Error::New(std::string("sip stack initialisation failed: ") + std::strerror(err));
  return Error();
}

// The local address the kernel sends from towards peer: the address of the
// interface an INVITE from peer arrived on, when the listener is bound to
// the wildcard address.
bool sourceAddressTowards(const struct sa& peer, struct sa& out) {
  int fd = ::socket(sa_af(&peer), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  struct sa probe = peer;
  if (sa_port(&probe) == 0) sa_set_port(&probe, 9);
  if (::connect(fd, &probe.u.sa, probe.len) == 0) {
    struct sockaddr_storage ss {};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) == 0) {
      ok = sa_set_sa(&out, reinterpret_cast<struct sockaddr*>(&ss)) == 0;
    }
  }
  ::close(fd);
  return ok;
}

// The addresses of the interfaces that are up, of one family: the stack
// binds each one, since it listens only on given addresses.
std::vector<struct sa> interfaceAddresses(int af, uint16_t port) {
  std::vector<struct sa> out;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (struct ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != af || !(i->ifa_flags & IFF_UP)) continue;
    struct sa a {};
    if (sa_set_sa(&a, i->ifa_addr) != 0 || sa_is_linklocal(&a)) continue;
    sa_set_port(&a, port);
    out.push_back(a);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

// --------------------------------------------------------------------- Loop

class Stack::Loop {
 public:
  Loop(StackConfig cfg, CallHandler onCall) : cfg_(std::move(cfg)), onCall_(std::move(onCall)) {}

  Error Start() {
    if (Error err = initLibrary()) return err;
    std::promise<Error> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, p = std::move(ready)]() mutable { run(p); });
    Error err = started.get();
    if (err) thread_.join();
    return err;
  }

  void Close() {
    post(Command{.kind = Command::Kind::Quit});
    if (thread_.joinable()) thread_.join();
  }

  // Queues a command for the loop thread; fails its operation at once
  // when the loop no longer takes commands.
  void post(Command cmd) {
    std::lock_guard lock(qmu_);
    if (!open_) {
      if (cmd.op) cmd.op->Complete(closedError());
      return;
    }
    bool wake = queue_.empty();
    queue_.push_back(std::move(cmd));
    if (wake) mqueue_push(mq_, 0, nullptr);
  }

  Error closedError() const { return Error::New(cfg_.moduleType + " sip stack is closed"); }
  const std::string& type() const { return cfg_.moduleType; }

 private:
  // What the loop thread keeps of one call.
  struct Call {
    explicit Call(std::shared_ptr<CallState> s) : state(std::move(s)) { tmr_init(&tmr); }
    ~Call() {
      tmr_cancel(&tmr);
      // A session still up sends BYE (or a final answer) as it goes.
      mem_deref(sess);
      mem_deref(rtp);
      mem_deref(sdp);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    std::shared_ptr<CallState> state;
    struct sipsess* sess = nullptr;
    struct sdp_session* sdp = nullptr;
    struct sdp_media* media = nullptr;
    struct sdp_format* pcmu = nullptr;
    struct rtp_sock* rtp = nullptr;
    struct sa raddr {};
    bool answered = false;
    int tePt = -1;     // the offerer's telephone-event payload type
    int localTePt = -1;
    struct tmr tmr {};
    std::deque<Job> jobs;
    // RTP clock: runs from the call's start whether or not we send.
    uint32_t tsBase = 0;
    uint64_t clockStartMs = 0;
    // The last telephone event received.
    bool haveEvent = false;
    uint32_t eventSsrc = 0, eventTs = 0;
    bool eventEnded = false;
    uint64_t eventEndMs = 0;

    uint32_t clock(uint64_t nowMs) const {
      return tsBase + static_cast<uint32_t>((nowMs - clockStartMs) * kSamplesPerMs);
    }
  };

  void run(std::promise<Error>& ready) {
    // Signals belong to the command's own threads; a write to a TCP peer
    // that has gone must fail with EPIPE, not end the process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    current() = this;
    int err = re_thread_init();
    if (err) {
      ready.set_value(Error::New(cfg_.moduleType + " sip stack thread failed: " + std::strerror(err)));
      return;
    }
    if (Error e = setup()) {
      teardown();
      re_thread_close();
      ready.set_value(e);
      return;
    }
    {
      std::lock_guard lock(qmu_);
      open_ = true;
    }
    ready.set_value(Error());
    re_main(nullptr);
    {
      std::lock_guard lock(qmu_);
      open_ = false;
    }
    drain();  // commands that came while closing fail
    teardown();
    re_thread_close();
  }

  Error setup() {
    enum sip_transp tp;
    bool v4only = false;
    const std::string& t = cfg_.transport;
    if (t == "udp" || t == "udp4") {
      tp = SIP_TRANSP_UDP;
      v4only = t == "udp4";
    } else if (t == "tcp" || t == "tcp4") {
      tp = SIP_TRANSP_TCP;
      v4only = t == "tcp4";
    } else {
      return Error::New(cfg_.moduleType + " transport \"" + t + "\" is not supported (use udp, tcp, udp4 or tcp4)");
    }
    struct sa laddr {};
    if (sa_set_str(&laddr, cfg_.ip.c_str(), static_cast<uint16_t>(cfg_.port)) != 0) {
      return Error::New(cfg_.moduleType + " ip " + cfg_.ip + " is not an IP address");
    }
    if (v4only && sa_af(&laddr) != AF_INET) {
      return Error::New(cfg_.moduleType + " transport " + t + " needs an IPv4 address, not " + cfg_.ip);
    }
    int err = sip_alloc(&sip_, nullptr, 32, 32, 32, cfg_.userAgent.c_str(), exitHandler, this);
    if (err) return Error::New(cfg_.moduleType + " sip stack failed: " + std::strerror(err));
    std::vector<struct sa> addrs{laddr};
    if (sa_is_any(&laddr)) addrs = interfaceAddresses(sa_af(&laddr), static_cast<uint16_t>(cfg_.port));
    if (addrs.empty()) return Error::New(cfg_.moduleType + " found no interface address for " + cfg_.ip);
    for (const auto& a : addrs) {
      err = sip_transp_add(sip_, tp, &a);
      if (err) {
        char host[64] = "";
        sa_ntop(&a, host, sizeof host);
        return Error::New(cfg_.moduleType + " cannot listen on " + t + " " + host + ":" + std::to_string(cfg_.port) +
                          ": " + std::strerror(err));
      }
    }
    err = sipsess_listen(&sock_, sip_, 32, connHandler, this);
    if (!err) err = mqueue_alloc(&mq_, queueHandler, this);
    if (err) return Error::New(cfg_.moduleType + " sip stack failed: " + std::strerror(err));
    tmr_init(&reapTmr_);
    tmr_init(&quitTmr_);
    return Error();
  }

  void teardown() {
    tmr_cancel(&reapTmr_);
    tmr_cancel(&quitTmr_);
    for (auto& [id, call] : calls_) endCall(*call, closedError());
    calls_.clear();
    graveyard_.clear();
    sock_ = static_cast<struct sipsess_sock*>(mem_deref(sock_));
    if (sip_) sip_close(sip_, true);
    sip_ = static_cast<struct sip*>(mem_deref(sip_));
    mq_ = static_cast<struct mqueue*>(mem_deref(mq_));
  }

  // ------------------------------------------------------------ commands

  static void queueHandler(int, void*, void* arg) { static_cast<Loop*>(arg)->drain(); }

  void drain() {
    std::deque<Command> batch;
    {
      std::lock_guard lock(qmu_);
      batch.swap(queue_);
    }
    for (auto& cmd : batch) handle(cmd);
  }

  void handle(Command& cmd) {
    if (cmd.kind == Command::Kind::Quit) return quit();
    if (quitting_ || !open_) {
      if (cmd.op) cmd.op->Complete(closedError());
      return;
    }
    if (cmd.kind == Command::Kind::Wake) {
      // An operation was cancelled: let its call notice at once.
      for (auto& [id, call] : calls_) {
        if (!call->jobs.empty() && call->jobs.front().op->cancelled.load()) tick(*call);
      }
      return;
    }
    auto it = calls_.find(cmd.call);
    if (it == calls_.end()) {
      if (cmd.op) cmd.op->Complete(endedError());
      return;
    }
    Call& call = *it->second;
    switch (cmd.kind) {
      case Command::Kind::Answer:
        cmd.op->Complete(answer(call));
        break;
      case Command::Kind::Hangup:
        bury(it, Error());
        break;
      case Command::Kind::Play:
      case Command::Kind::Digit: {
        if (cmd.kind == Command::Kind::Digit && call.tePt < 0) {
          cmd.op->Complete(Error::New(cfg_.moduleType + " call has no telephone-event payload type"));
          break;
        }
        call.jobs.push_back(
            Job{.play = cmd.kind == Command::Kind::Play, .op = cmd.op, .pcmu = cmd.pcmu, .digit = cmd.digit});
        if (call.jobs.size() == 1) tick(call);
        break;
      }
      default:
        break;
    }
  }

  Error endedError() const { return Error::New(cfg_.moduleType + " call has ended"); }

  void quit() {
    if (quitting_) return;
    quitting_ = true;
    {
      std::lock_guard lock(qmu_);
      open_ = false;
    }
    // Every call goes with a BYE; the stack then waits for its
    // transactions, at most the grace time.
    while (!calls_.empty()) bury(calls_.begin(), closedError());
    tmr_start(&quitTmr_, kQuitGraceMs, [](void*) { re_cancel(); }, nullptr);
    sip_close(sip_, false);
  }

  static void exitHandler(void*) { re_cancel(); }

  // Ends a call: its operations fail, its tasks see it ended; the library
  // objects go on the next turn of the loop, outside the library's own
  // callbacks.
  void bury(std::map<uint64_t, std::unique_ptr<Call>>::iterator it, const Error& why) {
    endCall(*it->second, why ? why : endedError());
    graveyard_.push_back(std::move(it->second));
    calls_.erase(it);
    if (!tmr_isrunning(&reapTmr_)) tmr_start(&reapTmr_, 0, reapHandler, this);
  }

  void endCall(Call& call, const Error& why) {
    // A call still ringing gets a final answer rather than silence (a call
    // the caller cancelled has one already; the library then refuses).
    if (!call.answered && call.sess) (void)sipsess_reject(call.sess, 480, "Temporarily Unavailable", nullptr);
    call.answered = true;
    tmr_cancel(&call.tmr);
    for (auto& job : call.jobs) job.op->Complete(why);
    call.jobs.clear();
    call.state->MarkEnded();
  }

  static void reapHandler(void* arg) { static_cast<Loop*>(arg)->graveyard_.clear(); }

  // ------------------------------------------------------- incoming calls

  static void connHandler(const struct sip_msg* msg, void* arg) { static_cast<Loop*>(arg)->incoming(msg); }

  void incoming(const struct sip_msg* msg) {
    if (quitting_) {
      (void)sip_treply(nullptr, sip_, msg, 503, "Service Unavailable");
      return;
    }
    if (calls_.size() >= kMaxCalls) {
      (void)sip_treply(nullptr, sip_, msg, 486, "Busy Here");
      return;
    }
    if (!msg->mb || mbuf_get_left(msg->mb) == 0 || msg_ctype_cmp(&msg->ctyp, "application", "sdp") == false) {
      (void)sip_treply(nullptr, sip_, msg, 488, "Not Acceptable Here");
      return;
    }
    // The address we answer from: when bound to the wildcard address, the
    // one of the interface facing the caller (in Contact and SDP alike).
    struct sa local = msg->dst;
    if (sa_is_any(&local)) {
      struct sa src {};
      if (!sourceAddressTowards(msg->src, src)) {
        (void)sip_treply(nullptr, sip_, msg, 500, "Server Internal Error");
        return;
      }
      sa_set_port(&src, sa_port(&msg->dst));
      local = src;
      // The session layer writes its Contact from the message's
      // destination address.
      const_cast<struct sip_msg*>(msg)->dst = local;
    }
    uint64_t id = nextId_++;
    auto call = std::make_unique<Call>(std::make_shared<CallState>(id, plText(msg->to.uri.user)));
    struct sa rtpAddr = local;
    sa_set_port(&rtpAddr, 0);
    int err = rtp_listen(&call->rtp, IPPROTO_UDP, &rtpAddr, kRtpPortMin, kRtpPortMax, false, rtpHandler, nullptr,
                         idArg(id));
    if (!err) {
      sa_set_port(&rtpAddr, sa_port(rtp_local(call->rtp)));
      err = sdp_session_alloc(&call->sdp, &rtpAddr);
    }
    if (!err) err = sdp_media_add(&call->media, call->sdp, sdp_media_audio, sa_port(&rtpAddr), sdp_proto_rtpavp);
    if (!err) {
      err = sdp_format_add(&call->pcmu, call->media, false, "0", "PCMU", 8000, 1, nullptr, nullptr, nullptr, false,
                           nullptr);
    }
    struct sdp_format* te = nullptr;
    if (!err) {
      err = sdp_format_add(&te, call->media, false, "101", telev_rtpfmt, 8000, 1, nullptr, nullptr, nullptr, false,
                           "0-15");
    }
    if (err) {
      (void)sip_treply(nullptr, sip_, msg, 503, "Service Unavailable");
      return;
    }
    size_t pos = msg->mb->pos;
    err = sdp_decode(call->sdp, msg->mb, true);
    msg->mb->pos = pos;
    if (err || !call->pcmu->sup || !sa_isset(sdp_media_raddr(call->media), SA_ALL)) {
      (void)sip_treply(nullptr, sip_, msg, 488, "Not Acceptable Here");
      return;
    }
    call->raddr = *sdp_media_raddr(call->media);
    if (const struct sdp_format* rte = sdp_media_rformat(call->media, telev_rtpfmt)) {
      call->tePt = rte->pt;
      call->localTePt = te->sup ? te->pt : rte->pt;
    }
    call->tsBase = rand_u32();
    call->clockStartMs = tmr_jiffies();

    (void)sip_reply(sip_, msg, 100, "Trying");
    std::string cuser = call->state->To().empty() ? std::string("velmora") : call->state->To();
    err = sipsess_accept(&call->sess, sock_, msg, 180, "Ringing", cuser.c_str(), "application/sdp", nullptr, nullptr,
                         nullptr, false, offerHandler, answerHandler, estabHandler, nullptr, nullptr, closeHandler,
                         idArg(id), "Allow: INVITE, ACK, BYE, CANCEL\r\n");
    if (err) {
      (void)sip_treply(nullptr, sip_, msg, 500, "Server Internal Error");
      return;
    }
    auto state = call->state;
    auto it = calls_.emplace(id, std::move(call)).first;
    if (!onCall_(std::move(state))) bury(it, Error());
  }

  Error answer(Call& call) {
    struct mbuf* mb = nullptr;
    int err = sdp_encode(&mb, call.sdp, false);
    if (!err) err = sipsess_answer(call.sess, 200, "OK", mb, nullptr);
    mem_deref(mb);
    if (err) return Error::New(cfg_.moduleType + " answer failed: " + std::strerror(err));
    call.answered = true;
    call.state->TouchMedia();
    return Error();
  }

  Call* find(void* arg) {
    auto it = calls_.find(argId(arg));
    return it == calls_.end() ? nullptr : it->second.get();
  }

  // A new offer inside the call (re-INVITE): answer it from our formats.
  static int offerHandler(struct mbuf** descp, const struct sip_msg* msg, void* arg) {
    Loop* self = current();
    Call* call = self ? self->find(arg) : nullptr;
    if (!call) return ENOENT;
    int err = sdp_decode(call->sdp, msg->mb, true);
    if (err) return err;
    if (!call->pcmu->sup) return EPROTO;
    call->raddr = *sdp_media_raddr(call->media);
    return sdp_encode(descp, call->sdp, false);
  }
  static int answerHandler(const struct sip_msg*, void*) { return 0; }
  static void estabHandler(const struct sip_msg*, void*) {}

  static void closeHandler(int, const struct sip_msg*, void* arg) {
    Loop* self = current();
    if (!self) return;
    auto it = self->calls_.find(argId(arg));
    if (it != self->calls_.end()) self->bury(it, Error());
  }

  // The loop running on this thread (the handlers of the session and RTP
  // layers carry only the call id).
  static Loop*& current() {
    static thread_local Loop* loop = nullptr;
    return loop;
  }

  // ------------------------------------------------------------- media

  static void rtpHandler(const struct sa*, const struct rtp_header* hdr, struct mbuf* mb, void* arg) {
    Loop* self = current();
    Call* call = self ? self->find(arg) : nullptr;
    if (!call) return;
    call->state->TouchMedia();
    if (call->tePt < 0 || (hdr->pt != call->tePt && hdr->pt != call->localTePt)) return;
    if (mbuf_get_left(mb) < 4) return;
    const uint8_t* p = mbuf_buf(mb);
    int event = p[0];
    bool end = (p[1] & 0x80) != 0;
    uint64_t now = tmr_jiffies();
    // One press arrives as many packets under one timestamp, the end
    // three times; the same timestamp again well after the end is a new
    // press (a sender that replays one recording).
    bool same = call->haveEvent && call->eventSsrc == hdr->ssrc && call->eventTs == hdr->ts;
    if (same && !(call->eventEnded && !end && now - call->eventEndMs >= kEventRestartMs)) {
      if (end) {
        call->eventEnded = true;
        call->eventEndMs = now;
      }
      return;
    }
    call->haveEvent = true;
    call->eventSsrc = hdr->ssrc;
    call->eventTs = hdr->ts;
    call->eventEnded = end;
    call->eventEndMs = now;
    if (event > 15) return;
    int digit = telev_code2digit(event);
    if (digit > 0) call->state->PushDigit(static_cast<char>(digit));
  }

  static void tickHandler(void* arg) {
    Loop* self = current();
    Call* call = self ? self->find(arg) : nullptr;
    if (call) self->tick(*call);
  }

  int sendRtp(Call& call, bool marker, int pt, uint32_t ts, const uint8_t* payload, size_t len) {
    struct mbuf* mb = mbuf_alloc(RTP_HEADER_SIZE + len);
    if (!mb) return ENOMEM;
    mb->pos = RTP_HEADER_SIZE;
    mb->end = RTP_HEADER_SIZE;
    int err = mbuf_write_mem(mb, payload, len);
    mb->pos = RTP_HEADER_SIZE;
    if (!err) err = rtp_send(call.rtp, &call.raddr, false, marker, static_cast<uint8_t>(pt), ts, mb);
    mem_deref(mb);
    return err;
  }

  // Sends what is due of the call's first job and sets the timer for the
  // next packet, from the job's start so that the pace does not drift.
  void tick(Call& call) {
    while (!call.jobs.empty()) {
      Job& job = call.jobs.front();
      uint64_t now = tmr_jiffies();
      if (job.op->cancelled.load()) {
        job.op->Complete(Error::New(cfg_.moduleType + " output cancelled"));
        call.jobs.pop_front();
        continue;
      }
      if (job.step == 0) {
        job.startMs = now;
        job.ts = call.clock(now);
      }
      int err = 0;
      bool finished = false;
      if (job.play) {
        size_t frames = job.pcmu->size() / 160;
        if (job.step < frames) {
          err = sendRtp(call, job.step == 0, 0, job.ts + static_cast<uint32_t>(job.step * 160),
                        job.pcmu->data() + job.step * 160, 160);
        }
        finished = job.step + 1 >= frames;
      } else {
        int code = telev_digit2code(job.digit);
        if (code < 0) {
          err = EINVAL;
        } else if (job.step <= kDigitToneSteps) {
          bool end = job.step == kDigitToneSteps;
          auto duration = static_cast<uint16_t>((job.step + 1) * kPacketMs * kSamplesPerMs);
          uint8_t payload[4] = {static_cast<uint8_t>(code), static_cast<uint8_t>((end ? 0x80 : 0) | kDigitVolume),
                                static_cast<uint8_t>(duration >> 8), static_cast<uint8_t>(duration & 0xFF)};
          for (int i = 0; i < (end ? 3 : 1) && !err; i++) {
            err = sendRtp(call, job.step == 0, call.tePt, job.ts, payload, sizeof payload);
          }
        }
        finished = job.step + 1 >= kDigitSteps;
      }
      if (err) {
        job.op->Complete(Error::New(cfg_.moduleType + " sending RTP failed: " + std::strerror(err)));
        call.jobs.pop_front();
        continue;
      }
      job.step++;
      if (finished) {
        job.op->Complete(Error());
        call.jobs.pop_front();
        continue;
      }
      uint64_t due = job.startMs + job.step * kPacketMs;
      tmr_start(&call.tmr, due > now ? due - now : 0, tickHandler, idArg(call.state->Id()));
      return;
    }
  }

  StackConfig cfg_;
  CallHandler onCall_;
  std::thread thread_;

  std::mutex qmu_;
  std::deque<Command> queue_;
  bool open_ = false;

  // Loop thread only.
  struct sip* sip_ = nullptr;
  struct sipsess_sock* sock_ = nullptr;
  struct mqueue* mq_ = nullptr;
  std::map<uint64_t, std::unique_ptr<Call>> calls_;
  std::vector<std::unique_ptr<Call>> graveyard_;
  struct tmr reapTmr_ {};
  struct tmr quitTmr_ {};
  uint64_t nextId_ = 1;
  bool quitting_ = false;
};

// -------------------------------------------------------------------- Stack

Stack::Stack(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {}
Stack::~Stack() { Close(); }

Result<std::shared_ptr<Stack>> Stack::Open(const StackConfig& cfg, CallHandler onCall) {
  auto loop = std::make_unique<Loop>(cfg, std::move(onCall));
  if (Error err = loop->Start()) return err;
  return std::shared_ptr<Stack>(new Stack(std::move(loop)));
}

void Stack::Close() { loop_->Close(); }

Error Stack::Answer(uint64_t call) {
  auto op = std::make_shared<Op>();
  loop_->post(Command{.kind = Command::Kind::Answer, .call = call, .op = op});
  return op->Wait(nullptr, {});
}

void Stack::Hangup(uint64_t call) { loop_->post(Command{.kind = Command::Kind::Hangup, .call = call}); }

Error Stack::Play(const Context& ctx, uint64_t call, std::shared_ptr<const std::vector<uint8_t>> pcmu) {
  if (!pcmu || pcmu->size() < 160) return Error();
  auto op = std::make_shared<Op>();
  loop_->post(Command{.kind = Command::Kind::Play, .call = call, .op = op, .pcmu = std::move(pcmu)});
  return op->Wait(&ctx, [this] { loop_->post(Command{.kind = Command::Kind::Wake}); });
}

Error Stack::SendDigit(const Context& ctx, uint64_t call, char digit) {
  auto op = std::make_shared<Op>();
  loop_->post(Command{.kind = Command::Kind::Digit, .call = call, .op = op, .digit = digit});
  return op->Wait(&ctx, [this] { loop_->post(Command{.kind = Command::Kind::Wake}); });
}

}  // namespace velmora::module::sip
