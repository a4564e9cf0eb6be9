#pragma once

// What a host that shows web views calls once, before it builds its
// application object: registers the generated-page scheme with the web
// engine (it must exist before the engine does) and installs the facade's
// hook, so the facade's start-up registration and web-view operations
// reach this library. The menu-bar programs never call it and never link it.
// Answers whether the scheme is registered (false when called after the
// application object exists: links to media files then load as they are).
namespace KVRWebViewSupport {
bool install();
}
