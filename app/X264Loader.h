#pragma once

#include <cstdint>
#include <mutex>
#include <string>

extern "C" {
#include <x264.h>
}

// Opens the x264 shared library at run time and reaches each function by
// name. Nothing of x264 is linked into the program: a missing library or a
// missing symbol is reported on standard error and the call yields 0 (or
// null, or nothing), never a crash.
//
// The library is opened on first use and stays open for the life of the
// loader; the process-wide loader lives as long as the process.
class X264Loader {
public:
    // The soname of the ABI the program is compiled against: x264 names
    // both its soname and its open function after X264_BUILD, so both come
    // from the header and cannot disagree.
#define SKYVANE_X264_STR2(x) #x
#define SKYVANE_X264_STR(x) SKYVANE_X264_STR2(x)
    static constexpr const char* kDefaultLibrary = "libx264.so." SKYVANE_X264_STR(X264_BUILD);
    static constexpr const char* kEncoderOpenSymbol = "x264_encoder_open_" SKYVANE_X264_STR(X264_BUILD);

    explicit X264Loader(std::string libraryPath = kDefaultLibrary);
    ~X264Loader();
    X264Loader(const X264Loader&) = delete;
    X264Loader& operator=(const X264Loader&) = delete;

    // The loader every encoder uses unless given another one.
    static X264Loader& shared();

    // Opens the library if it is not open yet. false when it cannot be
    // opened (reported once).
    bool loadX264Library();
    bool isLoaded();
    const std::string& libraryPath() const { return libraryPath_; }

    int lazyX264ParamDefaultPreset(x264_param_t* param, const char* preset, const char* tune);
    int lazyX264ParamApplyProfile(x264_param_t* param, const char* profile);
    x264_t* lazyX264EncoderOpen(x264_param_t* param);
    int lazyX264EncoderEncode(x264_t* encoder, x264_nal_t** nals, int* nalCount,
                              x264_picture_t* pictureIn, x264_picture_t* pictureOut);
    void lazyX264EncoderClose(x264_t* encoder);
    void lazyX264PictureInit(x264_picture_t* picture);

    // Looks a symbol up; reports and returns null when it is missing.
    void* symbol(const char* name);

private:
    const std::string libraryPath_;
    std::mutex mutex_;
    void* handle_ = nullptr;
    bool failed_ = false;
};
