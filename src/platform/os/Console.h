// Console colours: console text attributes (0-15) mapped to ANSI sequences, used only when standard
// output is a terminal.
#pragma once

namespace kelvo::platform::os
{
// Whether standard output is a terminal (asked once; tests may override).
bool StdoutIsTerminal();
// Forces the answer of StdoutIsTerminal (1 yes, 0 no, -1 ask the system again).
void OverrideStdoutIsTerminal(int value);
// The ANSI sequence of a console text attribute; attribute < 0 gives the reset sequence.
const char* AnsiColorSequence(int attribute);
// Writes the colour's sequence to standard output when it is a terminal; does nothing otherwise.
void SetConsoleColor(int attribute);
// Restores the terminal's colours if any colour was ever set (registered to run at exit).
void ResetConsoleColorAtExit();
} // namespace kelvo::platform::os
