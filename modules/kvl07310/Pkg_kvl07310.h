#pragma once

class TfrmParamDesc;

// The screen's one instance and whether it exists; zero at load. After a
// close frmParamDesc still names the released form until the next creation;
// nothing reads it while boStCriado is false.
extern TfrmParamDesc* frmParamDesc;
extern bool boStCriado;

// Opens the screen, or brings the open one forward.
void CriaParamDesc();

// The host's entry. The module does no work of its own when it is loaded.
extern "C" __attribute__((visibility("default"))) void IniProc();
extern "C" __attribute__((visibility("default"))) const char* ModuleCaption();
