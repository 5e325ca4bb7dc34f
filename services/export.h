// The mark of what libkelmservices.so exports. The library is built with
// hidden visibility: only the functions marked KELM_SERVICES_API, those that
// the server, libkelmsqlite.so and the client library call, are seen outside
// it (services/exports.map keeps everything else local).
#pragma once

#define KELM_SERVICES_API __attribute__((visibility("default")))
