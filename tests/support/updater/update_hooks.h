#pragma once
// Test builds of the program only (the norvu-test executable): the update endpoint, its
// public key and the HTTP client's trust come from the environment, so that end-to-end tests reach
// a loopback update server with keys made at test time. The program that ships never compiles
// this: its endpoint, key and trust are fixed.
//
//   NORVU_TEST_UPDATE_ENDPOINT  the manifest's address (https://127.0.0.1:<port>/update.json)
//   NORVU_TEST_UPDATE_PUBKEY    the base64 of the test key's minisign public-key text
//   NORVU_TEST_UPDATE_CA        a CA file that the client trusts instead of the system's

#include "config/context.h"
#include "platform/http.h"

namespace norvu_test {

void apply_update_hooks(norvu_lib::config::AppContext& context,
                        norvu_lib::platform::HttpClientOptions& http);

}  // namespace norvu_test
