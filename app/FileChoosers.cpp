/*
 * Launches asynchronous file choosers or, while a test recorder exists, stores each request
 * instead; recorders nest through their previous pointer, and the newest one receives requests.
 */
#include "app/FileChoosers.h"

namespace zq
{
namespace
{
FileChoosers::Recorder* activeRecorder = nullptr;
}

void FileChoosers::launch (std::unique_ptr<juce::FileChooser>& holder, Request request)
{
    if (activeRecorder != nullptr)
    {
        activeRecorder->requests.push_back (std::move (request));
        return;
    }

    holder = std::make_unique<juce::FileChooser> (request.title, request.initialLocation, request.patterns);
    // The callback moves into the lambda; request is not read afterwards.
    auto onResult = std::move (request.onResult);
    holder->launchAsync (request.flags, [onResult] (const juce::FileChooser& chooser) {
        if (onResult)
            onResult (chooser.getResults());
    });
}

FileChoosers::Recorder::Recorder() : previous (activeRecorder)
{
    activeRecorder = this;
}

FileChoosers::Recorder::~Recorder()
{
    activeRecorder = previous;
}

bool FileChoosers::Recorder::answer (int index, const juce::Array<juce::File>& files)
{
    if (index < 0 || index >= size())
        return false;
    // Copied before the call, so the callback stays valid even if it clears the recorder's
    // requests.
    const auto callback = requests[(size_t) index].onResult;
    if (callback)
        callback (files);
    return true;
}
} // namespace zq
