#pragma once
// The options object the WebView2 loader reads when it makes the engine's environment: the
// engine's arguments and the oldest engine this shell works with; everything else unset.
#include "platform/win/com_ptr.h"
#include "platform/win/webview2_abi.h"

namespace corvantis::win {

ComPtr<wv2::ICoreWebView2EnvironmentOptions> make_environment_options();

}  // namespace corvantis::win
