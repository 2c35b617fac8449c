#pragma once
// The host's reply envelopes, shared by the request handling and the reading loop.
#include <string_view>

#include "json/value.h"

namespace tarnu::protocol {

// {"error":{"code":code,"message":message},"id":id,"ok":false}; the id is copied unchanged.
json::Value error_reply(const json::Value& id, std::string_view code, std::string_view message);

}  // namespace tarnu::protocol
