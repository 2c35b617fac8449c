#include "protocol/reply.h"

#include <string>

namespace tarnu::protocol {

json::Value error_reply(const json::Value& id, std::string_view code, std::string_view message) {
  json::Value reply = json::Value::object();
  reply["error"] = json::Value{{"code", std::string(code)}, {"message", std::string(message)}};
  reply["id"] = id;
  reply["ok"] = false;
  return reply;
}

}  // namespace tarnu::protocol
