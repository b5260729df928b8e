// An in-process chat-completions server for tests: plays scripted answers
// (server-sent event streams, error statuses, cut-off bodies, dropped
// connections, silence), answers GET /health and GET /v1/models, and
// records every request it reads. It listens on 127.0.0.1 on an ephemeral
// port and runs the project's HTTP server on an io_context thread of its
// own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <functional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fennowl::fakes {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header called `name` (any case).
  std::optional<std::string> header(std::string_view name) const;
  // The body as JSON (a discarded value when it is not JSON).
  nlohmann::json body_json() const;
};

struct ScriptedResponse {
  enum class Framing {
    chunked,         // Transfer-Encoding: chunked, one HTTP chunk per piece
    content_length,  // Content-Length of all pieces together
    until_close,     // no length; the body ends when the server closes
  };
  unsigned status = 200;
  std::string reason;  // empty: the usual phrase of the status
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> pieces;         // body pieces, each written on its own
  std::chrono::milliseconds pause{0};      // wait before each piece after the first
  Framing framing = Framing::chunked;
  bool cut_off = false;  // close after the pieces without ending the body
  bool drop = false;     // read the request, then close without any answer
  bool hang = false;     // read the request and never answer
  // Close the connection after a complete answer without announcing it (as
  // a server does with an idle kept-alive connection).
  bool close_after = false;
};

class FakeChatServer {
 public:
  FakeChatServer();
  // Listens on a given port of 127.0.0.1; throws when it is taken.
  explicit FakeChatServer(unsigned short port);
  ~FakeChatServer();
  FakeChatServer(const FakeChatServer&) = delete;
  FakeChatServer& operator=(const FakeChatServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  unsigned short port() const;

  // Answers for requests other than GET /health and GET /v1/models, played
  // in order. With none left the server answers 500 "no scripted response".
  // A target that begins with "//" is answered 404, as llama-server does.
  void push(ScriptedResponse response);
  // An event stream: each line is sent as "line\n\n" in a piece of its own.
  void push_sse(const std::vector<std::string>& lines, std::chrono::milliseconds pause = {});
  // An event stream sent exactly as the given pieces.
  void push_sse_raw(std::vector<std::string> pieces, std::chrono::milliseconds pause = {});
  // A complete answer with a status and a body.
  void push_status(unsigned status, std::string body, std::string content_type = "application/json");
  // Reads the request and closes the connection without answering.
  void push_drop();
  std::size_t scripts_left() const;

  void set_health(unsigned status, std::string body = R"({"status":"ok"})",
                  std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  void set_models(unsigned status, std::string body);
  // Any answer for GET /v1/models (a hang, say).
  void set_models_response(ScriptedResponse response);
  // The answer to every "METHOD /target" request ("GET /props"), instead of
  // the scripted ones. GET /props, GET /slots, POST /apply-template and
  // POST /tokenize answer 404 until set.
  void set_fixed(std::string method_and_target, ScriptedResponse response);
  // The answer to every "METHOD /target" request made from the request (its
  // body always kept), instead of the scripted ones. Runs on the server's
  // thread.
  using Answerer = std::function<ScriptedResponse(const RecordedRequest&)>;
  void set_answerer(std::string method_and_target, Answerer answerer);

  // Every request read so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // Whether request bodies are kept (on by default; benchmarks turn it off).
  void set_record_bodies(bool on);
  // Only the POST /v1/chat/completions requests.
  std::vector<RecordedRequest> chat_requests() const;
  // Number of connections accepted so far.
  std::size_t connections() const;
  // Number of scripted answers cut short because the client went away.
  std::size_t disconnects() const;

  // Closes the listening socket: new connections are refused until
  // start_listening() opens it again on the same port. Meanwhile the port
  // stays bound (by a socket that does not listen), so that no other
  // program can take it: a connection is refused rather than answered by
  // someone else, and the port is still free to listen on again.
  void stop_listening();
  void start_listening();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Builders of SSE data lines ("data: {...}") in the chat-completions shape.
namespace sse {
// A chunk with one choice holding `delta`, and a finish reason when given.
std::string chunk(const nlohmann::json& delta, std::optional<std::string> finish_reason = std::nullopt);
std::string content(std::string_view text);
std::string reasoning(std::string_view text);
// One tool-call delta; absent parts are left out of the delta.
std::string tool_call(std::optional<std::uint64_t> index, std::optional<std::string> id,
                      std::optional<std::string> name, std::optional<std::string> arguments);
std::string finish(std::string_view reason);  // an empty delta with a finish reason
std::string done();                           // "data: [DONE]"
}  // namespace sse

}  // namespace fennowl::fakes
