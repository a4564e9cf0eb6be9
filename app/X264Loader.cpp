/*
 * Loads x264 on demand with dlopen and hands each wrapper call through to the library. The first
 * wrapper call opens the library under the mutex, and every later call looks its function up again
 * with dlsym, since no address is cached. The handle and the failure flag are shared by every
 * caller of a loader. A failed open is remembered, so the library is tried and reported only once.
 */
#include "app/X264Loader.h"

#include <dlfcn.h>

#include <cstdio>

namespace {
// The source name the loader's messages carry.
constexpr const char* kModule = "H264Encoder";
}  // namespace

X264Loader::X264Loader(std::string libraryPath) : libraryPath_(std::move(libraryPath)) {}

X264Loader::~X264Loader()
{
    // The process-wide loader is never destroyed; a private one (tests) may
    // close its handle, but only when no encoder of it is open any more.
    if (handle_ && this != &shared()) dlclose(handle_);
}

X264Loader& X264Loader::shared()
{
    // Allocated and never deleted, so its destructor never runs and the handle stays open through
    // process exit.
    static X264Loader* loader = new X264Loader();
    return *loader;
}

bool X264Loader::loadX264Library()
{
    std::lock_guard lock(mutex_);
    // A second call finds the handle already open and returns without calling dlopen again.
    if (handle_) return true;
    // The failure is sticky: later callers get false with no retry and no second message.
    if (failed_) return false;
    // RTLD_LOCAL keeps x264's symbols out of the global namespace, so they are reached only
    // through dlsym on this handle.
    handle_ = dlopen(libraryPath_.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle_) {
        const char* error = dlerror();
        std::fprintf(stderr, "ERROR: [%s] Unable to load library: %s\n", kModule,
                     error ? error : libraryPath_.c_str());
        failed_ = true;
        return false;
    }
    return true;
}

bool X264Loader::isLoaded()
{
    std::lock_guard lock(mutex_);
    return handle_ != nullptr;
}

void* X264Loader::symbol(const char* name)
{
    // Takes and releases the mutex inside loadX264Library, then takes it again for the lookup
    // itself.
    if (!loadX264Library()) return nullptr;
    std::lock_guard lock(mutex_);
    // Clears any earlier error, so the dlerror below describes only this lookup.
    dlerror();
    void* address = dlsym(handle_, name);
    if (!address) {
        const char* error = dlerror();
        std::fprintf(stderr, "ERROR: [%s] Unable to get the symbol \"%s\": %s\n", kModule, name,
                     error ? error : "not found");
    }
    return address;
}

int X264Loader::lazyX264ParamDefaultPreset(x264_param_t* param, const char* preset, const char* tune)
{
    auto fn = reinterpret_cast<int (*)(x264_param_t*, const char*, const char*)>(
        symbol("x264_param_default_preset"));
    return fn ? fn(param, preset, tune) : 0;
}

int X264Loader::lazyX264ParamApplyProfile(x264_param_t* param, const char* profile)
{
    auto fn = reinterpret_cast<int (*)(x264_param_t*, const char*)>(symbol("x264_param_apply_profile"));
    return fn ? fn(param, profile) : 0;
}

x264_t* X264Loader::lazyX264EncoderOpen(x264_param_t* param)
{
    // Only this lookup uses the name with the build suffix; the other wrappers use plain names.
    auto fn = reinterpret_cast<x264_t* (*)(x264_param_t*)>(symbol(kEncoderOpenSymbol));
    return fn ? fn(param) : nullptr;
}

int X264Loader::lazyX264EncoderEncode(x264_t* encoder, x264_nal_t** nals, int* nalCount,
                                      x264_picture_t* pictureIn, x264_picture_t* pictureOut)
{
    auto fn = reinterpret_cast<int (*)(x264_t*, x264_nal_t**, int*, x264_picture_t*, x264_picture_t*)>(
        symbol("x264_encoder_encode"));
    return fn ? fn(encoder, nals, nalCount, pictureIn, pictureOut) : 0;
}

void X264Loader::lazyX264EncoderClose(x264_t* encoder)
{
    auto fn = reinterpret_cast<void (*)(x264_t*)>(symbol("x264_encoder_close"));
    if (fn) fn(encoder);
}

void X264Loader::lazyX264PictureInit(x264_picture_t* picture)
{
    auto fn = reinterpret_cast<void (*)(x264_picture_t*)>(symbol("x264_picture_init"));
    if (fn) fn(picture);
}
