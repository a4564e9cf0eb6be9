/*
 * Implements each hardware call on a fresh PulseContext connection that is dropped when the call
 * returns. A call connects, then runs one or more `perform` requests; each request's libpulse
 * callback fills a small struct passed as userdata and finishes the request. The status that comes
 * back is mapped to the error the caller should see, and failures are logged through `logged`.
 * `setDefaultOutputDevice` chains four steps: list sinks, switch the default, list sink inputs,
 * then move each input one at a time.
 */
#include "platform/audio/PulseAudioHardware.h"

#include "platform/audio/AudioLog.h"
#include "platform/audio/PulseContext.h"

#include <algorithm>
#include <memory>

namespace {

constexpr const char* kClientName = "SkyvaneTV audio devices";

// Accepts 1 to 128 ASCII letters, digits, '.', '_' or '-'. For example "tv_out.1" passes, while
// "tv out" fails on the space and "" fails outright. The name goes into the module arguments
// unquoted.
bool isPlainWord(const std::string& s)
{
    return !s.empty() && s.size() <= 128 && std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

// Module arguments are parsed by the server; keep the description to
// characters that cannot end the quoted value or start another argument.
bool isSafeDescription(const std::string& s)
{
    // Unlike a name, an empty description passes, because the description is optional. Each char
    // is cast to unsigned char, so bytes from 0x80 up (UTF-8 text) are accepted; only control
    // characters, DEL, both quote marks and backslash are refused.
    return s.size() <= 128 && std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return c >= 0x20 && c != '"' && c != '\'' && c != '\\' && c != 0x7F;
    });
}

// Returns the status unchanged and warns only when it is a failure, so a return statement can log
// and return in one expression.
AudioStatus logged(AudioStatus status)
{
    if (!status) qCWarning(lcAudio, "%s", status.message().c_str());
    return status;
}

// Each of these structs is the userdata of one libpulse callback. `request` is set inside the
// start lambda, before the operation exists, so the callback can always reach the Request and end
// the wait.
struct SinkList {
    PulseContext::Request* request = nullptr;
    std::vector<AudioDevice> devices;
};

struct InputList {
    PulseContext::Request* request = nullptr;
    std::vector<std::pair<uint32_t, uint32_t>> inputs;  // sink input index, sink index
};

struct Text {
    PulseContext::Request* request = nullptr;
    std::string value;
};

struct Index {
    PulseContext::Request* request = nullptr;
    // PA_INVALID_INDEX means nothing has been received yet.
    uint32_t value = PA_INVALID_INDEX;
};

// Serves operations whose only result is a success flag; here the userdata is the Request itself.
void successCallback(pa_context*, int success, void* userdata)
{
    static_cast<PulseContext::Request*>(userdata)->finish(success != 0);
}

AudioStatus listSinks(PulseContext& pulse, std::vector<AudioDevice>& devices)
{
    SinkList list;
    AudioStatus status =
        pulse.perform("list the output devices", AudioError::NoServer, [&](pa_context* c, PulseContext::Request& r) {
            list.request = &r;
            return pa_context_get_sink_info_list(
                c,
                [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
                    auto* l = static_cast<SinkList*>(userdata);
                    // List callbacks run once per entry with eol 0, then once more with eol > 0 at
                    // the end, or eol < 0 on error; only the positive end counts as success.
                    if (eol != 0) {
                        l->request->finish(eol > 0);
                        return;
                    }
                    if (!info) return;
                    l->devices.push_back({info->index, info->name ? info->name : "",
                                          info->description ? info->description : ""});
                },
                &list);
        });
    // The caller's vector is replaced only on success; on failure it is left as it was.
    if (status) devices = std::move(list.devices);
    return status;
}

AudioStatus defaultSink(PulseContext& pulse, std::string& name)
{
    Text text;
    AudioStatus status =
        pulse.perform("read the default output device", AudioError::NoServer, [&](pa_context* c, PulseContext::Request& r) {
            text.request = &r;
            return pa_context_get_server_info(
                c,
                [](pa_context*, const pa_server_info* info, void* userdata) {
                    auto* t = static_cast<Text*>(userdata);
                    // A server that reports no default sink still yields success, with an empty
                    // name.
                    if (info && info->default_sink_name) t->value = info->default_sink_name;
                    t->request->finish(info != nullptr);
                },
                &text);
        });
    if (status) name = text.value;
    return status;
}

}  // namespace

PulseAudioHardware::PulseAudioHardware(std::chrono::milliseconds timeout) : timeout_(timeout) {}

// The instance is built on the first call with the default 3000 ms timeout; a function-local
// static is initialised once.
PulseAudioHardware& PulseAudioHardware::shared()
{
    static PulseAudioHardware instance;
    return instance;
}

AudioStatus PulseAudioHardware::listOutputDevices(std::vector<AudioDevice>& devices)
{
    AudioStatus status;
    // On failure `connect` returns null with `status` already set.
    auto pulse = PulseContext::connect(kClientName, timeout_, status);
    if (!pulse) return status;
    return logged(listSinks(*pulse, devices));
}

AudioStatus PulseAudioHardware::defaultOutputDevice(std::string& name)
{
    AudioStatus status;
    auto pulse = PulseContext::connect(kClientName, timeout_, status);
    if (!pulse) return status;
    return logged(defaultSink(*pulse, name));
}

AudioStatus PulseAudioHardware::setDefaultOutputDevice(const std::string& name)
{
    AudioStatus status;
    auto pulse = PulseContext::connect(kClientName, timeout_, status);
    if (!pulse) return status;

    std::vector<AudioDevice> sinks;
    status = listSinks(*pulse, sinks);
    if (!status) return logged(status);
    // The target is looked up first, so an unknown name yields DeviceNotFound instead of a server
    // error. Its index is used later to skip streams that are already on it.
    auto target = std::find_if(sinks.begin(), sinks.end(), [&](const AudioDevice& d) { return d.name == name; });
    if (target == sinks.end())
        return logged({AudioError::DeviceNotFound, "output device \"" + name + "\" does not exist"});

    status = pulse->perform("set the default output device", AudioError::SwitchFailed,
                            [&](pa_context* c, PulseContext::Request& r) {
                                return pa_context_set_default_sink(c, name.c_str(), successCallback, &r);
                            });
    if (!status) {
        // The connection itself succeeded, so a lost connection or a time-out at this step is
        // reported as SwitchFailed; the message is kept.
        if (status.error() == AudioError::NoServer || status.error() == AudioError::Timeout)
            status = {AudioError::SwitchFailed, status.message()};
        return logged(status);
    }

    // Newer servers move the streams that follow the default by themselves;
    // streams that were pinned to a device (or every stream, on servers that
    // do not move them) are moved here, so that what plays now is heard on
    // the new output.
    InputList inputs;
    status = pulse->perform("list the playing streams", AudioError::SwitchFailed, [&](pa_context* c, PulseContext::Request& r) {
        inputs.request = &r;
        return pa_context_get_sink_input_info_list(
            c,
            [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
                auto* l = static_cast<InputList*>(userdata);
                if (eol != 0) {
                    l->request->finish(eol > 0);
                    return;
                }
                if (info) l->inputs.emplace_back(info->index, info->sink);
            },
            &inputs);
    });
    // The default has already changed at this point, so a failure to list the streams is only a
    // warning and the call still succeeds.
    if (!status) {
        qCWarning(lcAudio, "the default output is now \"%s\" but the playing streams were not moved: %s", name.c_str(),
                  status.message().c_str());
        return AudioStatus::success();
    }
    for (const auto& entry : inputs.inputs) {
        // A plain variable, not a structured binding: the lambda below
        // captures it, which clang accepts for bindings only from version 16.
        const uint32_t input = entry.first;
        // A stream already on the target needs no move.
        if (entry.second == target->index) continue;
        // Each move is its own request and waits up to the timeout, so moving n streams can take
        // up to n timeouts.
        AudioStatus moved = pulse->perform("move a playing stream", AudioError::SwitchFailed,
                                           [&](pa_context* c, PulseContext::Request& r) {
                                               return pa_context_move_sink_input_by_index(c, input, target->index,
                                                                                          successCallback, &r);
                                           });
        // A stream that refuses to move (or ended meanwhile) keeps its output.
        if (!moved) qCInfo(lcAudio, "stream %u stays on its output: %s", input, moved.message().c_str());
    }
    qCInfo(lcAudio, "default output device is now \"%s\"", name.c_str());
    return AudioStatus::success();
}

AudioStatus PulseAudioHardware::captureDeviceExists(const std::string& name, bool& exists)
{
    // Set first, so `exists` is false on every failing return.
    exists = false;
    AudioStatus status;
    auto pulse = PulseContext::connect(kClientName, timeout_, status);
    if (!pulse) return status;
    Index found;
    status = pulse->perform("look up the capture device", AudioError::NoServer, [&](pa_context* c, PulseContext::Request& r) {
        found.request = &r;
        return pa_context_get_source_info_by_name(
            c, name.c_str(),
            [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                auto* f = static_cast<Index*>(userdata);
                if (eol == 0 && info) {
                    // Keeps the index of the first entry reported.
                    if (f->value == PA_INVALID_INDEX) f->value = info->index;
                    return;
                }
                // "No such entity" ends the list with an error: not found, not a failure.
                f->request->finish(true);
            },
            &found);
    });
    if (!status) return logged(status);
    // The callback finishes with success both when the source is found and when it is not, so this
    // index alone tells the two cases apart.
    exists = found.value != PA_INVALID_INDEX;
    return status;
}

AudioStatus PulseAudioHardware::createVirtualOutputDevice(const std::string& name, const std::string& description)
{
    // Checked before connecting, so bad input never reaches the server.
    if (!isPlainWord(name) || !isSafeDescription(description))
        return logged({AudioError::InvalidArgument, "invalid name or description for a virtual output device"});
    AudioStatus status;
    auto pulse = PulseContext::connect(kClientName, timeout_, status);
    if (!pulse) return status;

    std::vector<AudioDevice> sinks;
    status = listSinks(*pulse, sinks);
    if (!status) return logged(status);
    // Any existing sink with this name, not only a null sink, counts as success, and no second
    // module is loaded; calling twice is harmless.
    if (std::any_of(sinks.begin(), sinks.end(), [&](const AudioDevice& d) { return d.name == name; }))
        return AudioStatus::success();

    // For example, name "tv_out" with description "TV Out" gives: sink_name=tv_out
    // sink_properties=device.description="TV Out".
    std::string arguments = "sink_name=" + name;
    if (!description.empty()) arguments += " sink_properties=device.description=\"" + description + "\"";
    Index module;
    status = pulse->perform("create the virtual output device", AudioError::InstallFailed,
                            [&](pa_context* c, PulseContext::Request& r) {
                                module.request = &r;
                                return pa_context_load_module(
                                    c, "module-null-sink", arguments.c_str(),
                                    [](pa_context*, uint32_t idx, void* userdata) {
                                        auto* m = static_cast<Index*>(userdata);
                                        m->value = idx;
                                        // libpulse reports a refused load as PA_INVALID_INDEX, so
                                        // that value alone marks failure.
                                        m->request->finish(idx != PA_INVALID_INDEX);
                                    },
                                    &module);
                            });
    if (!status) {
        // Only a lost connection keeps NoServer; every other error, a time-out included, becomes
        // InstallFailed.
        if (status.error() != AudioError::NoServer) status = {AudioError::InstallFailed, status.message()};
        return logged(status);
    }
    qCInfo(lcAudio, "created the virtual output device \"%s\" (module %u)", name.c_str(), module.value);
    return status;
}
