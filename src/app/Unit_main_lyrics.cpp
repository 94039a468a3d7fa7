// The lyrics: choosing a result, normalising the memo's text, saving it.
#include "app/Unit_main.h"

namespace yuesheng {

void TForm_main::zlkc() {}

void TForm_main::ListBox1Click() {}

void TForm_main::Button2Click() {}

} // namespace yuesheng
