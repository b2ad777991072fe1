// The report page's HTML, styles and script, around two places to fill:
// @TITLE@ (the scenario's name, HTML-escaped) and @DATA@ (the run as JSON).
#pragma once

namespace phone {

extern const char *const kReportPage;

}  // namespace phone
