// A fake MinerU batch service on loopback for tests: upload address, upload, polls that answer
// "pending", "running", then "done" with the address of the result archive it serves (again
// from "pending" for the next recognition), or a fixed poll answer a test sets.
//
//   kovrin::app::testing::FakeMineru fake(archive_bytes);
//   OcrProviderConfig config{.name = "custom:local", .base_url = fake.url("")};
#pragma once

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kovrin::app::testing {

class FakeMineru {
 public:
  explicit FakeMineru(std::string archive) : archive_(std::move(archive)) {
    server_.Post(
        "/api/v4/file-urls/batch", [this](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(m);
          ++batches;
          auth = req.get_header_value("Authorization");
          request_body = req.body;
          res.set_content(R"({"code":0,"msg":"ok","data":{"batch_id":"b-1","file_urls":[")" +
                              upload_base + R"(/upload/1"]}})",
                          "application/json");
        });
    server_.Put("/upload/1", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m);
      uploaded = req.body;
      upload_had_auth = req.has_header("Authorization");
      res.status = upload_status;
      if (!upload_stall) return;
      // The head and one byte go out, then nothing until the fake is torn down.
      res.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
        sink.write("x", 1);
        std::unique_lock wait(m);
        released_cv_.wait(wait, [this] { return released_; });
        sink.done();
        return true;
      });
    });
    server_.Get(R"(/api/v4/extract-results/batch/(.*))",
                [this](const httplib::Request& req, httplib::Response& res) {
                  std::lock_guard lock(m);
                  polled_id = req.matches[1];
                  if (!poll_body.empty()) {
                    res.set_content(poll_body, "application/json");
                    return;
                  }
                  static const char* states[] = {"pending", "running", "done"};
                  const char* state = states[std::min<std::size_t>(polls++ % 3, 2)];
                  res.set_content(fmt_state(state), "application/json");
                });
    server_.Get("/zip", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(m);
      res.set_content(archive_, "application/zip");
    });
    port = server_.bind_to_any_port("127.0.0.1");
    upload_base = url("");
    zip_url = url("/zip");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the listening loop has started would not end it: wait for it.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeMineru() {
    {
      std::lock_guard lock(m);
      released_ = true;
    }
    released_cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  FakeMineru(const FakeMineru&) = delete;
  FakeMineru& operator=(const FakeMineru&) = delete;

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
  // The archive served from now on.
  void set_archive(std::string archive) {
    std::lock_guard lock(m);
    archive_ = std::move(archive);
  }

  std::mutex m;
  std::string auth, request_body, uploaded, upload_base, zip_url, polled_id;
  std::string poll_body;  // when set, the answer of every poll
  bool upload_had_auth = true;
  int upload_status = 200;    // the upload's reply status
  bool upload_stall = false;  // the upload's reply stops after its head until the fake ends
  std::size_t polls = 0;
  std::size_t batches = 0;  // recognitions started
  int port = 0;

 private:
  std::string fmt_state(const char* state) const {
    std::string r = std::string(R"({"code":0,"data":{"extract_result":[{"state":")") + state + "\"";
    if (std::string_view(state) == "done") r += R"(,"full_zip_url":")" + zip_url + "\"";
    return r + "}]}}";
  }

  std::string archive_;
  std::condition_variable released_cv_;
  bool released_ = false;
  httplib::Server server_;
  std::thread thread_;
};

}  // namespace kovrin::app::testing
