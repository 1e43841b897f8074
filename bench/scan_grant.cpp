// Scan-to-grant latency: from the last byte of a code written to the reader's pseudo-terminal to
// the trace entry that switches the enter output on, with an events server on loopback that grants
// at once. Beside it, in the same run and taken in turns with the scans (so that neither runs warm
// while the other runs after idle gaps), the bare access request made by the client alone and the
// pseudo-terminal floor: a line written to a second pseudo-terminal and read back through a port.
// The controller's own share is the difference of the medians; part of it is that floor.
// Then the bare request over plain HTTP and HTTPS (a CA and certificate made for the run), each
// with a new connection per request and with kept connections, again taken in turns.
// With --scrapers N, two more rounds of scans alone follow: one while N clients scrape /metrics
// and /health of the observation listener in this process as fast as it answers, one without.
//
//   scan_grant [samples] [--scrapers N]      default 300 samples, no scrapers
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Quorix/model/identification.pb.h"
#include "bench/scrapers.h"
#include "pkg/client/requests.h"
#include "pkg/config/network.h"
#include "pkg/config/testing/network.h"
#include "pkg/controller/controller.h"
#include "pkg/observe/listener.h"
#include "pkg/terminal/tty/device.h"
#include "pkg/terminal/tty/lines.h"
#include "platform/log/log.h"
#include "platform/process/limits.h"
#include "platform/serial/port.h"
#include "platform/serial/testing/pty.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls.h"

namespace {

namespace log = platform::log;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Notes when the enter output goes on; every other entry is dropped unformatted.
class EnterWatch : public log::Output {
 public:
  void Write(const log::Entry& e) override {
    if (e.message == "Set pin 66 active\n") {
      auto now = Clock::now();
      std::lock_guard lk(mu_);
      at_ = now;
      seen_ = true;
      cv_.notify_all();
    } else if (e.message == "Enter Confirm Done") {
      std::lock_guard lk(mu_);
      done_ = true;
      cv_.notify_all();
    }
  }
  void Reset() {
    std::lock_guard lk(mu_);
    seen_ = done_ = false;
  }
  // When the output went on, once the whole sequence has ended; nothing after the time-out.
  bool Wait(Clock::time_point& at) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 2s, [this] { return seen_ && done_; })) return false;
    at = at_;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool seen_ = false, done_ = false;
  Clock::time_point at_;
};

struct Figures {
  double median, p25, p75, p99;
  double iqr() const { return p75 - p25; }
};
Figures figures(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) {
    return us[static_cast<size_t>(q * static_cast<double>(us.size() - 1))];
  };
  return {at(0.5), at(0.25), at(0.75), at(0.99)};
}

void print(const char* what, const Figures& f) {
  std::printf("%-22s median %7.1f us   IQR %6.1f us (%7.1f .. %7.1f)   p99 %7.1f us\n", what,
              f.median, f.iqr(), f.p25, f.p75, f.p99);
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// One code through the reader to the enter output; false when it was lost.
bool scanOnce(platform::serial::testing::Pty& pty, EnterWatch& watch, const std::string& code,
              double& us) {
  // The reader drops what arrives before its capture begins: give the loop time to get there.
  std::this_thread::sleep_for(3ms);
  watch.Reset();
  pty.Send(code + "\r\n");
  const auto sent = Clock::now();
  Clock::time_point on;
  if (!watch.Wait(on)) return false;
  us = micros(on - sent);
  return true;
}

// Scans while scrapers load the observation listener, then as many without them, so that the
// two rows are taken close together.
int scrapedRounds(platform::serial::testing::Pty& pty, EnterWatch& watch, int samples,
                  int scrapers) {
  auto [ctx, cancel] = platform::context::WithCancel(platform::context::Background());
  auto addr = observe::Serve(ctx, "127.0.0.1:0");
  if (!addr) {
    std::fprintf(stderr, "observe: %s\n", addr.error().Text().c_str());
    return 1;
  }
  const auto port = static_cast<unsigned short>(std::stoi(addr->substr(addr->rfind(':') + 1)));
  auto round = [&](const char* tag, std::vector<double>& out) {
    int lost = 0;
    for (int i = 0; i < samples; ++i) {
      double us = 0;
      if (scanOnce(pty, watch, std::string(tag) + std::to_string(i), us)) {
        out.push_back(us);
      } else {
        ++lost;
      }
    }
    return lost;
  };
  std::vector<double> loaded, quiet;
  int lostLoaded = 0;
  std::uint64_t answers = 0;
  double seconds = 0;
  {
    bench::Scrapers load(port, scrapers);
    // Every scraper under way before the first sample.
    while (load.Answers() < static_cast<std::uint64_t>(scrapers) * 2)
      std::this_thread::sleep_for(10ms);
    const auto start = Clock::now();
    const auto before = load.Answers();
    lostLoaded = round("LOADED-", loaded);
    answers = load.Answers() - before;
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  const int lostQuiet = round("QUIET-", quiet);
  cancel();
  if (loaded.empty() || quiet.empty()) {
    std::fprintf(stderr, "no scan reached the enter output\n");
    return 1;
  }
  const Figures l = figures(loaded), q = figures(quiet);
  std::printf(
      "\nscrapers: %d connections, %.0f answers/s of /metrics and /health during %zu scans "
      "(%d lost), then %zu scans without them (%d lost)\n",
      scrapers, static_cast<double>(answers) / seconds, loaded.size(), lostLoaded, quiet.size(),
      lostQuiet);
  print("scan, with scrapers:", l);
  print("scan, no scrapers:", q);
  std::printf("ratio with/without:    median %.2f   p99 %.2f\n", l.median / q.median,
              l.p99 / q.p99);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int samples = 300, scrapers = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--scrapers" && i + 1 < argc) {
      scrapers = std::atoi(argv[++i]);
    } else {
      samples = std::atoi(argv[i]);
    }
  }
  // Each scraper is a descriptor here and one more at the listener.
  if (scrapers > 0) (void)platform::process::RaiseOpenFileLimit();
  testsupport::HttpServer server([](const testsupport::Request&) {
    return testsupport::Response{.status = 200, .body = R"({"action":{"output":"1"}})"};
  });
  config::testing::SetServerAddress({"127.0.0.1", server.Port()});

  auto watch = std::make_shared<EnterWatch>();
  log::SetOutputs({watch});
  log::SetLevel(log::Level::Trace);

  platform::serial::testing::Pty pty;
  platform::serial::PortDetails port;
  port.name = pty.Name();
  auto reader = std::make_shared<terminal::tty::device>(port);
  if (auto err = reader->Open()) {
    std::fprintf(stderr, "open: %s\n", err.Text().c_str());
    return 1;
  }
  auto* pins = *terminal::gpio::New();
  controller::LoopOptions options;
  // Pulses as short as they go: only the way to the enter output is measured.
  options.durations.enterWindow = options.durations.sensorWindow = 1ms;
  options.durations.confirmPulse = 1ms;
  auto [ctx, cancel] = platform::context::WithCancel(platform::context::Background());
  std::thread loop([&, ctx = ctx] {
    controller::EnableReaderOnline(ctx, std::make_shared<pkg::access::access>(), reader,
                                   pins->AddInput(69), 1, pins->AddOutput(66), pins->AddOutput(71),
                                   pins->AddInput(70), pins->AddOutput(54), options);
  });

  // The floor: the same kind of line through a pseudo-terminal of its own, read as the reader
  // device reads it.
  platform::serial::testing::Pty floorPty;
  auto floorPort = platform::serial::Open(floorPty.Name());
  if (!floorPort) {
    std::fprintf(stderr, "open: %s\n", floorPort.error().Text().c_str());
    return 1;
  }
  std::vector<char> buf(terminal::tty::kReadBufferSize);

  std::vector<double> total, bare, floor;
  int lost = 0;
  for (int i = 0; i < samples + 20; ++i) {  // the first 20 warm up
    const bool kept = i >= 20;
    const std::string code = "CODE-" + std::to_string(i);
    const std::string line = code + "\r\n";

    // The reader drops what arrives before its capture begins: give the loop time to get there.
    std::this_thread::sleep_for(3ms);
    watch->Reset();
    pty.Send(line);
    const auto sent = Clock::now();
    Clock::time_point on;
    if (!watch->Wait(on)) {
      ++lost;
    } else if (kept) {
      total.push_back(micros(on - sent));
    }

    Quorix::model::Identification id;
    auto* tag = id.mutable_credentials()->add_tags();
    tag->set_type(Quorix::model::TAG_TYPE_BARCODE);
    tag->set_number(code);
    const auto start = Clock::now();
    auto r = client::RequestAccess(options.client, Vantor::model::INOUT_IN, id);
    const auto end = Clock::now();
    if (!r) {
      std::fprintf(stderr, "request: %s\n", r.error().Text().c_str());
      return 1;
    }
    if (kept) bare.push_back(micros(end - start));

    floorPty.Send(line);
    const auto written = Clock::now();
    for (std::size_t got = 0; got < line.size();) {
      auto n = (*floorPort)->Read(std::span<char>(buf));
      if (!n) {
        std::fprintf(stderr, "read: %s\n", n.error().Text().c_str());
        return 1;
      }
      got += *n;
    }
    if (kept) floor.push_back(micros(Clock::now() - written));
  }
  auto end = [&] {
    cancel();
    (void)reader->Close();
    loop.join();
  };
  if (total.empty()) {
    end();
    std::fprintf(stderr, "no scan reached the enter output\n");
    return 1;
  }
  const Figures t = figures(total), b = figures(bare), f = figures(floor);
  std::printf(
      "taken in turns: %zu scans (%d lost: sent before the capture began), %zu bare "
      "requests, %zu floor samples\n",
      total.size(), lost, bare.size(), floor.size());
  print("scan to enter output:", t);
  print("bare access request:", b);
  print("pseudo-terminal floor:", f);
  std::printf("ratio total/bare:      median %.2f   p99 %.2f\n", t.median / b.median,
              t.p99 / b.p99);
  std::printf(
      "controller's share:    median %7.1f us   (goal < 500 us), of which the pseudo-terminal "
      "floor %.1f us\n",
      t.median - b.median, f.median);

  // The transports side by side: the same request to servers that keep connections open.
  testsupport::TempDir dir("ostrel_bench_tls");
  testsupport::TestCa ca(dir.Path(), "ca");
  const auto cert = ca.Issue("server", {"127.0.0.1"});
  const std::string body = R"({"action":{"output":"1"}})";
  testsupport::TlsServer plain({.tls = false, .server = cert, .body = body});
  testsupport::TlsServer https({.tls = true, .server = cert, .body = body});
  struct Row {
    const char* name;
    const testsupport::TlsServer* server;
    bool keep;
    std::vector<double> us = {};
  };
  Row rows[] = {{"http, new connection:", &plain, false},
                {"http, keep_alive:", &plain, true},
                {"https, new connection:", &https, false},
                {"https, keep_alive:", &https, true}};
  std::vector<client::Client> clients;
  for (auto& r : rows) {
    client::Client c = client::NewClient();
    c.caFile = ca.CertFile();
    if (r.keep) c.connections = std::make_shared<client::Connections>();
    clients.push_back(c);
  }
  for (int i = 0; i < samples + 20; ++i) {
    for (size_t k = 0; k < std::size(rows); ++k) {
      const auto start = Clock::now();
      auto got = client::sendRequest(clients[k], rows[k].server->Base() + "/api/v1/events/access",
                                     "POST", R"({"inOut":1})");
      const auto end = Clock::now();
      if (!got) {
        std::fprintf(stderr, "%s %s\n", rows[k].name, got.error().Text().c_str());
        return 1;
      }
      if (i >= 20) rows[k].us.push_back(micros(end - start));
    }
  }
  for (const auto& r : rows) print(r.name, figures(r.us));
  const double http = figures(rows[0].us).median;
  std::printf(
      "ratio to http, new connection (median): https new %.2f, https keep_alive %.2f "
      "(goal <= 1.2), http keep_alive %.2f\n",
      figures(rows[2].us).median / http, figures(rows[3].us).median / http,
      figures(rows[1].us).median / http);
  std::printf("connections: http %d/%d, https %d/%d (accepted/answered)\n", plain.Accepted(),
              plain.Answered(), https.Accepted(), https.Answered());
  const int scraped = scrapers > 0 ? scrapedRounds(pty, *watch, samples, scrapers) : 0;
  end();
  log::SetOutputs({});
  return scraped;
}
