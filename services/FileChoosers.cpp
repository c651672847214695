#include "services/FileChoosers.h"

#include "services/WindowOwnership.h"

namespace zq
{
namespace
{
FileChoosers::Recorder* activeFileChoosersRecorder = nullptr;
}

void FileChoosers::launch (std::unique_ptr<juce::FileChooser>& holder, Request request)
{
    if (activeFileChoosersRecorder != nullptr)
    {
        activeFileChoosersRecorder->requests.push_back (std::move (request));
        return;
    }

    auto* owner = WindowOwnership::currentOwner();
    holder = std::make_unique<juce::FileChooser> (request.title, request.initialLocation, request.patterns);
    auto onResult = std::move (request.onResult);
    holder->launchAsync (request.flags, [onResult] (const juce::FileChooser& chooser) {
        if (onResult)
            onResult (chooser.getResults());
    });

    // Where no native dialog is installed the framework shows its own, a
    // window of ours: tied to and held over the window it was opened from,
    // like every dialog, not left where the window manager puts it.
    if (auto* box = dynamic_cast<juce::FileChooserDialogBox*> (juce::Component::getCurrentlyModalComponent()))
        WindowOwnership::tieTo (*box, owner);
}

FileChoosers::Recorder::Recorder() : previous (activeFileChoosersRecorder)
{
    activeFileChoosersRecorder = this;
}

FileChoosers::Recorder::~Recorder()
{
    activeFileChoosersRecorder = previous;
}

bool FileChoosers::Recorder::answer (int index, const juce::Array<juce::File>& files)
{
    if (index < 0 || index >= size())
        return false;
    const auto callback = requests[(size_t) index].onResult;
    if (callback)
        callback (files);
    return true;
}
} // namespace zq
