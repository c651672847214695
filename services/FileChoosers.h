#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <vector>

namespace zq
{
// Every file dialog of the program opens through here, so that a test can
// see what was asked and answer with files of its own: the dialog the
// framework opens depends on what is installed (zenity, kdialog or its own).
class FileChoosers
{
public:
    struct Request
    {
        juce::String title;
        juce::File initialLocation;
        juce::String patterns;   // e.g. "*.zqcp"; empty for any file
        int flags = 0;           // juce::FileBrowserComponent::FileChooserFlags
        // The chosen files; empty when the user cancelled.
        std::function<void (const juce::Array<juce::File>&)> onResult;
    };

    // Opens the platform's native dialog without blocking (or, where none is
    // installed, the framework's own, tied to the window it was opened from).
    // The dialog lives in holder, which the caller owns so that it outlives this call;
    // a dialog already in holder is replaced (and so closed). With a recorder
    // the request is recorded and holder is left alone.
    static void launch (std::unique_ptr<juce::FileChooser>& holder, Request request);

    // Test seam: while a recorder exists, requests are recorded instead of
    // shown. Recorders nest; the newest one receives them. Message thread only.
    class Recorder
    {
    public:
        Recorder();
        ~Recorder();

        int size() const { return (int) requests.size(); }
        const Request& operator[] (int index) const { return requests.at ((size_t) index); }
        const Request& last() const { return requests.back(); }

        // Answers a recorded request with these files (none: cancelled).
        // Returns false for a bad index.
        bool answer (int index, const juce::Array<juce::File>& files);
        bool answerLast (const juce::Array<juce::File>& files) { return answer (size() - 1, files); }

    private:
        friend class FileChoosers;
        std::vector<Request> requests;
        Recorder* previous = nullptr;

        Recorder (const Recorder&) = delete;
        Recorder& operator= (const Recorder&) = delete;
    };
};
} // namespace zq
