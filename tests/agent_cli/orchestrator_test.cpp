/*
 * Pins down how the agent works out which model servers it talks to and what it tells the user
 * about them. Most tests feed literal URLs, JSON bodies or manifests to plain functions and
 * compare the results, with tables of cases for the parsers. The tests that need HTTP start a fake
 * server on loopback and drive the asynchronous calls to completion with block_on, so each result
 * is ready before it is checked. No state is shared between tests: manifests, servers and runtimes
 * are built afresh in each.
 */
#include "agent_cli/orchestrator.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/fake_chat_server.h"
#include "base/runtime.h"

namespace fennowl::orchestrator {
namespace {

using model_manifest::Manifest;
using model_manifest::ModelDef;
using model_manifest::ModelTier;

// The display name is derived from the id, so "small" becomes "Model small", which the
// identification test expects back. Fields not set here keep their ModelDef defaults.
ModelDef model(std::string id, std::string filename, ModelTier tier, std::uint32_t ctx = 4096) {
  ModelDef m;
  m.id = id;
  m.name = "Model " + id;
  m.filename = std::move(filename);
  m.tier = tier;
  m.ctx_size = ctx;
  return m;
}

// Whatever is not a clean port falls back to 8787. Trailing slashes are dropped first, so
// "8790///" still gives 8790, but "8790/v1" does not. 99999 exceeds the 65535 a 16-bit port can
// hold, and "+80" fails because a sign is not a digit.
TEST(DiscoveryPort, TakesTheDigitsAfterTheLastColon) {
  const std::vector<std::pair<std::string, std::uint16_t>> cases = {
      {"http://127.0.0.1:8790", 8790},
      {"http://127.0.0.1:8790/", 8790},
      {"http://127.0.0.1:8790///", 8790},
      {"http://127.0.0.1:8790/v1", 8787},  // a path after the port
      {"http://localhost", 8787},          // "//localhost" is no port
      {"localhost", 8787},                 // no colon at all
      {"http://127.0.0.1:99999", 8787},    // out of range
      {"http://127.0.0.1:", 8787},
      {"http://127.0.0.1:+80", 8787},
  };
  for (const auto& [url, port] : cases) EXPECT_EQ(discovery_port(url), port) << url;
}

// The body lists small.gguf first, yet big is found because the manifest lists it first. A body
// naming no manifest model gives a null pointer.
TEST(Identification, ManifestOrderWinsOverBodyOrder) {
  Manifest m;
  m.models = {model("big", "big.gguf", ModelTier::Large), model("small", "small.gguf", ModelTier::Small)};
  const std::string body = R"({"data":[{"id":"small.gguf"},{"id":"big.gguf"}]})";
  const auto* found = match_model_in_body(body, m);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->id, "big");
  EXPECT_EQ(match_model_in_body(R"({"data":[]})", m), nullptr);
}

TEST(ServedModelId, FirstListedIdOrNothing) {
  // The brackets balance, so this is well-formed text 200,000 characters long; a parser that
  // recursed once per level could exhaust the stack on it.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"object":"list","data":[{"id":"own.gguf","object":"model"},{"id":"b"}]})", "own.gguf"},
      {R"({"data":[]})", std::nullopt},
      {R"({"data":[{"id":""}]})", std::nullopt},
      {R"({"data":[{"id":7}]})", std::nullopt},
      {R"({"data":{"id":"x"}})", std::nullopt},
      {"not json", std::nullopt},
      {R"({"data":[{"id":"x"}]} trailing)", std::nullopt},
      {deep, std::nullopt},  // nesting is bounded, not a stack overflow
  };
  // The body is cut to 60 characters in the failure message, or the deeply nested case would flood
  // the output.
  for (const auto& [body, want] : cases) EXPECT_EQ(served_model_id(body), want) << body.substr(0, 60);
}

TEST(Identification, AsksTheServerWithTheHeaders) {
  fakes::FakeChatServer server;
  server.set_models(200, R"({"data":[{"id":"small.gguf"}]})");
  Manifest m;
  m.models = {model("big", "big.gguf", ModelTier::Large), model("small", "small.gguf", ModelTier::Small)};
  rt::Runtime runtime(2, 1);
  const llm::HeaderMap headers{{"authorization", "Bearer k"}};

  auto found = runtime.block_on(identify_server_model(server.base_url(), &m, headers));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (IdentifiedModel{"small", "Model small", ModelTier::Small}));
  // The latest request is the one inspected, and the list is checked first because back() on an
  // empty vector is undefined.
  auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().target, "/v1/models");
  EXPECT_EQ(requests.back().header("authorization").value_or(""), "Bearer k");

  // The status does not matter, only the body; without a manifest nothing is identified.
  server.set_models(500, "small.gguf");
  // The body is now bare text rather than JSON and still identifies a model, so matching does not
  // depend on the body parsing.
  EXPECT_TRUE(runtime.block_on(identify_server_model(server.base_url(), &m, {})).has_value());
  EXPECT_FALSE(runtime.block_on(identify_server_model(server.base_url(), nullptr, {})).has_value());
}

// The id is reduced to something fit to print. Both slash styles separate folders, and a trailing
// slash is ignored, so "/models/dir/" gives "dir". Control characters are removed but the
// printable rest of an escape sequence stays, hence "a[31mb". A name of 100 characters is cut to
// 64, and "/" leaves nothing to show.
TEST(Identification, ServedModelNameIsTheFirstListedFileName) {
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"data":[{"id":"/models/tiny.gguf"},{"id":"other.gguf"}]})", "tiny.gguf"},
      {R"({"data":[{"id":"Qwen 7B"}]})", "Qwen 7B"},
      {R"({"data":[{"id":"C:\\models\\x.gguf"}]})", "x.gguf"},
      {R"({"data":[{"id":"/models/dir/"}]})", "dir"},
      {R"({"data":[{"id":"a\u001b[31mb\u0007"}]})", "a[31mb"},
      {R"({"data":[{"id":")" + std::string(100, 'x') + R"("}]})", std::string(64, 'x')},
      {R"({"data":[{"id":"/"}]})", std::nullopt},
      {R"({"data":[{"id":5}]})", std::nullopt},
      {R"({"data":[]})", std::nullopt},
      {R"({"data":{"id":"x"}})", std::nullopt},
      {"small.gguf", std::nullopt},
      {R"({"data":)" + deep + "}", std::nullopt},
  };
  for (const auto& [body, name] : cases) EXPECT_EQ(served_model_name(body), name) << body;
}

// An explicit size wins even over a manifest whose default model says 65536. A default id that
// matches no model is treated like a missing manifest: both give 200000.
TEST(AttachedContext, OverrideThenManifestDefaultThenFallback) {
  Manifest m;
  m.models = {model("a", "a.gguf", ModelTier::Small, 16384), model("b", "b.gguf", ModelTier::Default, 65536)};
  m.default_model_id = "b";
  EXPECT_EQ(attached_context_size(8192u, &m), 8192u);
  EXPECT_EQ(attached_context_size(std::nullopt, &m), 65536u);
  m.default_model_id = "gone";
  EXPECT_EQ(attached_context_size(std::nullopt, &m), 200000u);
  EXPECT_EQ(attached_context_size(std::nullopt, nullptr), 200000u);
}

TEST(Routes, AliasesNewPortsAndTheAvailableLine) {
  EXPECT_EQ(alias_for_tier(ModelTier::Tiny), "XS");
  EXPECT_EQ(alias_for_tier(ModelTier::Small), "S");
  EXPECT_EQ(alias_for_tier(ModelTier::Default), "M");
  EXPECT_EQ(alias_for_tier(ModelTier::Large), "L");

  std::vector<ModelRoute> routes{{"M", "Mid", "mid", "http://127.0.0.1:8787", 8787}};
  // A single route yields no line, since there is nothing to choose between.
  EXPECT_EQ(available_models_line(routes), std::nullopt);
  // Routes are told apart by port. "Dup" repeats 8787 and is dropped, and its alias L does not
  // block "Large" on 8789, so one route plus three candidates makes three.
  append_new_routes(routes, {{"S", "Small", "s", "http://127.0.0.1:8788", 8788},
                             {"L", "Dup", "d", "http://127.0.0.1:8787", 8787},
                             {"L", "Large", "l", "http://127.0.0.1:8789", 8789}});
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[1].name, "Small");
  EXPECT_EQ(routes[2].name, "Large");
  EXPECT_EQ(available_models_line(routes), "Available models: Mid (M), Small (S), Large (L)\n");
}

// The byte 0xFF can never occur in valid UTF-8, so that name is replaced by "project", as is the
// root path, which has no last component.
TEST(ProjectName, LastComponentOrProject) {
  EXPECT_EQ(project_name("/home/ada/work/site"), "site");
  EXPECT_EQ(project_name("/home/ada/bad\xFFname"), "project");
  EXPECT_EQ(project_name("/"), "project");
}

// A server that is ready at once must leave stderr empty: the waiting message is for actual waits.
TEST(RemoteHealth, HealthyServerNeedsNoWait) {
  fakes::FakeChatServer server;
  rt::Runtime runtime(2, 1);
  ::testing::internal::CaptureStderr();
  Status st = runtime.block_on(wait_for_remote_health(server.base_url()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(st.ok());
}

TEST(RemoteHealth, ServerThatAnswersTooLateCannotHangTheWait) {
  // A server that accepts but answers late: each request gives up after
  // 2 s, the deadline passes before ten retries (so no progress line), and
  // the error names the configured wait.
  fakes::FakeChatServer server;
  // The 5 s delay outlasts the 2 s limit of a request, so even a healthy body never arrives in
  // time.
  server.set_health(200, R"({"status":"ok"})", std::chrono::milliseconds(5000));
  rt::Runtime runtime(2, 1);
  ::testing::internal::CaptureStderr();
  // The first request gives up at about 2 s, already past the 1000 ms allowed here, which the
  // error prints as "1s".
  Status st = runtime.block_on(wait_for_remote_health(server.base_url(), std::chrono::milliseconds(1000),
                                                      std::chrono::milliseconds(10)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Waiting for remote server to be ready...\n");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            fmt::format("Remote server at {} did not become healthy within 1s.\nMake sure the server is running and "
                        "the model has finished loading.",
                        server.base_url()));
}

}  // namespace
}  // namespace fennowl::orchestrator
