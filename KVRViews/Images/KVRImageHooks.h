#pragma once

// Installs the images library into the layers below it: the renderer
// device's icon image factory (a plain KVRAsyncImage) and the media model's
// thumbnail factory (a KVRVideoContentThumbnail with the asked background).
// The programs call it at start-up; calling it again changes nothing.
namespace KVRImageHooks {
void install();
}
