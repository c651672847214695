#include "services/Alerts.h"

#include "services/NoticeBoard.h"
#include "services/NoticeWindow.h"
#include "services/TextDialog.h"
#include "services/TopLevelWindowRegistry.h"
#include "services/WindowOwnership.h"

#include <algorithm>

namespace zq
{
namespace
{
Alerts::Recorder* activeAlertsRecorder = nullptr;

bool anyAlwaysOnTopWindowShows()
{
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* window = desktop.getComponent (i); window->isAlwaysOnTop() && window->isShowing())
            return true;
    return false;
}
} // namespace

juce::Component* Alerts::ownerWindow()
{
    return WindowOwnership::currentOwner();
}

void Alerts::showMessage (juce::MessageBoxIconType icon, const juce::String& title,
                          const juce::String& message)
{
    show ({ icon, title, message, { TRANS ("OK") }, {} });
}

void Alerts::showNotice (juce::MessageBoxIconType icon, const juce::String& title,
                         const juce::String& message)
{
    Request request { icon, title, message, { TRANS ("OK") }, {} };
    request.notice = true;
    show (std::move (request));
}

void Alerts::withdrawNotice (const juce::String& title)
{
    if (activeAlertsRecorder != nullptr)
    {
        activeAlertsRecorder->withdrawn.add (title);
        if (! activeAlertsRecorder->onScreenToo)
            return;
    }
    if (auto* board = NoticeBoard::current())
        board->withdraw (title);
    for (auto* window : NoticeWindow::getOpenNotices())
        if (window->getName() == title)
            window->close();
}

void Alerts::ask (juce::MessageBoxIconType icon, const juce::String& title,
                  const juce::String& message, const juce::StringArray& buttons,
                  std::function<void (int)> onResult)
{
    jassert (buttons.size() == 2 || buttons.size() == 3);
    show ({ icon, title, message, buttons, std::move (onResult) });
}

void Alerts::show (Request request)
{
    if (activeAlertsRecorder != nullptr)
        activeAlertsRecorder->record (std::move (request));
    else
        showOnScreen (request);
}

void Alerts::askForText (TextRequest request)
{
    jassert (request.buttons.size() == 2);
    if (activeAlertsRecorder != nullptr)
        activeAlertsRecorder->textRequests.push_back (std::move (request));
    else
        showTextOnScreen (std::move (request));
}

int Alerts::resultForButton (int buttonIndex, int numButtons)
{
    // The same mapping as the framework's alert window gives its buttons.
    if (numButtons == 2)
        return buttonIndex == 0 ? 1 : 0;
    if (numButtons == 3)
        return buttonIndex == 2 ? 0 : buttonIndex + 1;
    return 0;
}

std::unique_ptr<juce::AlertWindow> Alerts::build (const Request& request, juce::Component* owner)
{
    auto& lookAndFeel = owner != nullptr ? owner->getLookAndFeel() : juce::LookAndFeel::getDefaultLookAndFeel();
    std::unique_ptr<juce::AlertWindow> alert (lookAndFeel.createAlertWindow (
        request.title, request.message, request.buttons[0], request.buttons[1], request.buttons[2], request.icon,
        request.buttons.size(), owner));
    // Above every always-on-top window (the settings window, editors), as
    // the framework's own alerts are.
    alert->setAlwaysOnTop (anyAlwaysOnTopWindowShows());
    return alert;
}

void Alerts::showOnScreen (const Request& request)
{
    if (request.notice)
    {
        // On the main window's board, where it covers nothing; in a window
        // of its own only while there is no main window yet.
        if (auto* board = NoticeBoard::current())
            board->add (request.icon, request.title, request.message);
        else
            NoticeWindow::open (request.icon, request.title, request.message);
        return;
    }

    // Built here rather than by the framework's showAsync, which shows the
    // alert at once: the window manager must learn its owner before that.
    auto* owner = ownerWindow();
    auto alert = build (request, owner);

    // Kept: the keeper ties it and deletes it when it closes, or at quit.
    if (request.keeper != nullptr && request.buttons.size() == 1 && ! request.onResult)
    {
        request.keeper->adoptModal (std::move (alert));
        return;
    }

    WindowOwnership::tieTo (*alert, owner);
    // An empty std::function would be called and throw; a null callback is
    // the framework's way of saying "no result wanted".
    juce::ModalComponentManager::Callback* callback = nullptr;
    if (request.onResult)
        callback = juce::ModalCallbackFunction::create (request.onResult);
    alert.release()->enterModalState (true, callback, true);
}

void Alerts::showTextOnScreen (TextRequest request)
{
    auto* window = new TextDialog (request.title, request.message, request.icon, ownerWindow());
    for (const auto& field : request.fields)
        window->addField (field.name, field.text, field.label);
    window->addButton (request.buttons[0], resultForButton (0, 2), juce::KeyPress (juce::KeyPress::returnKey));
    window->addButton (request.buttons[1], resultForButton (1, 2), juce::KeyPress (juce::KeyPress::escapeKey));

    // The framework calls this before it deletes the window, so the fields
    // can still be read here.
    juce::Component::SafePointer<juce::AlertWindow> safeWindow (window);
    auto fields = request.fields;
    auto onResult = std::move (request.onResult);
    auto callback = [safeWindow, fields, onResult] (int result) {
        juce::StringArray texts;
        for (const auto& field : fields)
            texts.add (safeWindow != nullptr ? safeWindow->getTextEditorContents (field.name) : juce::String());
        if (onResult)
            onResult (result, texts);
    };

    // Entering the modal state gives the first field the keys where the
    // window can take them now (no window manager); otherwise the dialog
    // gives them to it once the window is on the screen.
    WindowOwnership::tieTo (*window, ownerWindow());
    window->setVisible (true);
    window->toFront (true);
    window->enterModalState (true, juce::ModalCallbackFunction::create (std::move (callback)), true);
}

Alerts::Recorder::Recorder() : previous (activeAlertsRecorder)
{
    activeAlertsRecorder = this;
}

Alerts::Recorder::~Recorder()
{
    activeAlertsRecorder = previous;
}

void Alerts::Recorder::record (Request request)
{
    const auto setAside = std::any_of (setAsideTitles.begin(), setAsideTitles.end(), [&] (const juce::String& title)
                                       { return request.title == title || request.title == juce::translate (title); });
    if (onScreenToo)
        Alerts::showOnScreen (request);
    (setAside ? asideRequests : requests).push_back (std::move (request));
}

bool Alerts::Recorder::answer (int alertIndex, int buttonIndex)
{
    if (alertIndex < 0 || alertIndex >= size())
        return false;
    const auto& request = requests[(size_t) alertIndex];
    if (buttonIndex < 0 || buttonIndex >= request.buttons.size())
        return false;

    // The callback may show the next alert, which grows the list under us.
    const auto callback = request.onResult;
    const auto result = resultForButton (buttonIndex, request.buttons.size());
    if (callback)
        callback (result);
    return true;
}

bool Alerts::Recorder::answerText (int requestIndex, int buttonIndex, const juce::StringArray& texts)
{
    if (requestIndex < 0 || requestIndex >= textSize())
        return false;
    const auto& request = textRequests[(size_t) requestIndex];
    if (buttonIndex < 0 || buttonIndex >= request.buttons.size()
        || texts.size() != (int) request.fields.size())
        return false;

    const auto callback = request.onResult;
    if (callback)
        callback (resultForButton (buttonIndex, request.buttons.size()), texts);
    return true;
}
} // namespace zq
