// A strict JSON reader for request bodies: keeps every object member in
// document order (repeated keys included) with the byte offset where each
// key and value ends, so that the typed readers of the request records can
// refuse repeated fields and report their problems as
// "<problem> at line L column C".
//
// Nesting is limited to 128 levels ("recursion limit exceeded"), so no body
// can exhaust the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace fennowl::proxy::json_doc {

struct Member;

struct Node {
  enum class Kind : std::uint8_t { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string text;  // a string's value
  std::vector<Node> items;
  std::vector<Member> members;
  std::size_t end = 0;  // offset of the value's last byte

  // The value as a description in a type error: "null", "boolean `true`",
  // "integer `5`", "floating point `1.5`", "string \"a\"", "sequence", "map".
  std::string describe() const;
};

struct Member {
  std::string key;
  std::size_t key_end = 0;  // offset of the key's closing quote
  Node value;
};

// A parsed document and the text it came from (for positions).
class Document {
 public:
  static Result<Document> parse(std::string_view text);

  const Node& root() const { return root_; }
  // "<message> at line L column C", the column being that of the byte at
  // `offset` (1-based, in bytes).
  std::string at(std::string_view message, std::size_t offset) const;
  // "invalid type: <node>, expected <expected> at ..." at the node's end.
  std::string invalid_type(const Node& node, std::string_view expected) const;

 private:
  std::string_view text_;
  Node root_;
};

// The value as a JSON value; a repeated key keeps its last value.
nlohmann::json to_json(const Node& node);

// "line L column C" for the byte at `offset`.
std::string position_text(std::string_view text, std::size_t offset);

}  // namespace fennowl::proxy::json_doc
