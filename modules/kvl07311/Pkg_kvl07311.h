#pragma once

class TfrmHistDesc;

// The screen's one instance and whether it exists; zero at load.
extern TfrmHistDesc* frmHistDesc;
extern bool boStCriadoHistorico;

// Opens the screen, or brings the open one forward.
void CriaHistDesc();

// The host's entry. The module does no work of its own when it is loaded.
extern "C" __attribute__((visibility("default"))) void IniProc();
extern "C" __attribute__((visibility("default"))) const char* ModuleCaption();
