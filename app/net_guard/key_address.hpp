// The rule of the addresses an API key may be sent to: a key sent over plain HTTP is readable
// on every network it crosses, and only this machine and its private networks are close enough
// for that. Custom AI and OCR services are held to it both when they are saved and when a call
// is about to send a key to them, so a hand-edited settings file cannot get round it.
//
//   if (!kovrin::app::key_may_travel_to("http://192.168.1.5:8000")) refuse();   // allowed
#pragma once

#include <string_view>

namespace kovrin::app {

// True for an "https://" address, and for an "http://" address (schemes in any letter case)
// whose host is this machine or a private address literal by is_local_hostname: "localhost"
// or a name below it, or a non-public IP literal (127.0.0.1, 10.x, 192.168.x, [::1], [fc00::],
// …). False for any other address, and for an "http://" authority that carries user
// information or no host, so that only a plainly named host can pass.
bool key_may_travel_to(std::string_view base_url);

}  // namespace kovrin::app
