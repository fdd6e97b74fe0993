; The QvLensor runtime's bootstrapper, for Windows without Windows Installer
; (Windows 95 has none), built by makensis (tools/runtime/make-packages):
;
;   makensis -DVERSION=1.0.0 -DPAYLOAD=DIR -DDOCS_URL=... -DOUTFILE=FILE QvLensor-runtime.nsi
;
; It installs the same files at the same paths as the Windows Installer
; package, through Library.nsh: a file is replaced only by a newer version,
; one in use is replaced at the next restart, and each is counted in
; SharedDLLs once for this product. Its uninstaller lowers the counts and
; removes a file whose count reaches 0.
;
; Exit codes, as msiexec gives them:
;   0     installed
;   3010  installed; a file in use is replaced at the next restart
;   1638  a newer version of this runtime is installed; nothing changed
;   1, 2  cancelled, or stopped by an error

Unicode false
!include LogicLib.nsh
!include Library.nsh
!include WordFunc.nsh

!define PRODUCT "QvLensor runtime"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QvLensorRuntime"
!define UNINSTALLER "uninstall-runtime.exe"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES\QvLensor"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey ProductName "${PRODUCT}"
VIAddVersionKey CompanyName "Quorbis"
VIAddVersionKey FileDescription "${PRODUCT} setup"
VIAddVersionKey FileVersion "${VERSION}"
VIAddVersionKey ProductVersion "${VERSION}"
VIAddVersionKey LegalCopyright "The QvLensor developers"

!ifdef SIGN_COMMAND
  !uninstfinalize '"${SIGN_COMMAND}" "%1"'
!endif

; No folder to choose: the applet and the other package look for lensorctl
; in Program Files\QvLensor.
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Empty on this product's first install, so that Library.nsh counts each file
; once; "1" when it is installed already (a repair or an upgrade).
Var AlreadyInstalled

Function .onInit
  StrCpy $INSTDIR "$PROGRAMFILES\QvLensor"
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "DisplayVersion"
  ${If} $0 != ""
    StrCpy $AlreadyInstalled 1
    ${VersionCompare} $0 "${VERSION}" $1
    ${If} $1 == 1
      MessageBox MB_OK|MB_ICONINFORMATION "${PRODUCT} $0 is installed, newer than ${VERSION}: nothing is changed." /SD IDOK
      SetErrorLevel 1638
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

Section
  SetOutPath "$INSTDIR"
  !insertmacro InstallLib DLL $AlreadyInstalled REBOOT_NOTPROTECTED "${PAYLOAD}/QvLensor.dll" "$SYSDIR\QvLensor.dll" "$SYSDIR"
  !insertmacro InstallLib DLL $AlreadyInstalled REBOOT_NOTPROTECTED "${PAYLOAD}/Cameras.cpl" "$SYSDIR\Cameras.cpl" "$SYSDIR"
  !insertmacro InstallLib DLL $AlreadyInstalled REBOOT_NOTPROTECTED "${PAYLOAD}/lensorctl.exe" "$INSTDIR\lensorctl.exe" "$INSTDIR"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Quorbis"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "URLInfoAbout" "${DOCS_URL}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "HelpLink" "${DOCS_URL}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  ${If} ${RebootFlag}
    DetailPrint "A file in use is replaced when Windows restarts."
    SetErrorLevel 3010
  ${EndIf}
SectionEnd

Section Uninstall
  !insertmacro UnInstallLib DLL SHARED REBOOT_NOTPROTECTED "$SYSDIR\QvLensor.dll"
  !insertmacro UnInstallLib DLL SHARED REBOOT_NOTPROTECTED "$SYSDIR\Cameras.cpl"
  !insertmacro UnInstallLib DLL SHARED REBOOT_NOTPROTECTED "$INSTDIR\lensorctl.exe"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ${If} ${RebootFlag}
    SetErrorLevel 3010
  ${EndIf}
SectionEnd
