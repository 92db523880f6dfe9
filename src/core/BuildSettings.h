#pragma once
// Values fixed when the application is built, and the hosts it talks to.
#include <QString>
#include <QUrl>
#include <optional>

#include "core/Setting.h"

namespace BuildSettings {

// The version text of the build; "999.0" (or an empty one) is a development build.
QString version();
bool isDevelopmentBuild();
// "dev" for a development build, else the version.
QString displayVersion();
// Tests pretend to be another build; absent returns to the real build version.
void setVersionForTesting(const std::optional<QString>& version);

// The application's id on the desktop: the desktop entry's and the metainfo's name, the icon's name.
QString applicationId();

// Whether this build includes the update check (the version poll and "Check for Updates…") and
// the launch ping; distribution packagers may leave them out.
bool includesUpdateCheck();
bool includesLaunchPing();
// Whether the user allows the launch ping (the settings window's "usage reporting"); off by default.
extern const Setting<bool> usageReportingPreference;
// Tests pretend to be a build with or without them; absent returns to the build's own choice.
void setIncludedForTesting(const std::optional<bool>& updateCheck, const std::optional<bool>& launchPing);

// The base URL of an external host: the preference "hosts.<name>" when set, else the build's
// default. Names: anthropic, openai, gemini, website, analytics, modelHub.
QString host(const QString& name);

// Whether a web page named by something from outside (an update's download page) may be opened
// in the user's browser: https to a host that is not this machine. A page on this machine could
// reach its local services (a printer's admin pages, a development server), so a normal build
// never opens one, whatever the preferences say.
bool isAllowedPage(const QUrl& url);
// Tests serve their pages on 127.0.0.1: this lets isAllowedPage take loopback pages (plain http
// included) until it is turned off again. Only code can turn it on; no preference does.
void setLoopbackPagesForTesting(bool allowed);

}  // namespace BuildSettings
