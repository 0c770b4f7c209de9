; A real installer that loads OrvanCancel: Init on the instfiles page, then the section plays the
; script's side (Poll, SetPhase, BeginCommit) while it presses the window's Cancel button and
; sends a close request, answering the confirmation dialog itself. Every result word goes to
; results.txt beside the installer; the test reads it.
; makensis -DTARGET=x86-unicode|amd64-unicode -DPLUGINS=<folder with OrvanCancel.dll> -DOUTFILE=<exe>

Unicode true
Target ${TARGET}
!addplugindir /${TARGET} "${PLUGINS}"
!include "WinMessages.nsh"
!include "LogicLib.nsh"

Name "OrvanCancel test"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$TEMP\orvancancel-test"
AutoCloseWindow true
ShowInstDetails nevershow

Page instfiles "" InstfilesShow

Var results

!macro Record KEY VALUE
  FileOpen $results "$EXEDIR\results.txt" a
  FileSeek $results 0 END
  FileWrite $results "${KEY}=${VALUE}$\r$\n"
  FileClose $results
!macroend

Function InstfilesShow
  GetDlgItem $0 $HWNDPARENT 2
  FindWindow $1 "#32770" "" $HWNDPARENT
  GetDlgItem $2 $1 1006
  CreateFont $3 "Tahoma" 14 700
  CreateFont $4 "Tahoma" 10 400
  CreateFont $5 "Tahoma" 10 700
  OrvanCancel::Init "$0" "$2" "Cancel" "Cancel setup?" "Setup will undo the changes it made." \
      "Cancelling..." "Finishing..." "Waiting..." "Continue" "Cancel setup" "$3" "$4" "$5" "96"
  Pop $R0
  !insertmacro Record "init" "$R0"
FunctionEnd

; Waits for the confirmation dialog (its caption is the heading) and answers it with a button id.
!macro AnswerDialog KEY BUTTON
  StrCpy $R2 0
  ${Do}
    FindWindow $R1 "#32770" "Cancel setup?"
    ${If} $R1 <> 0
      ${ExitDo}
    ${EndIf}
    Sleep 50
    IntOp $R2 $R2 + 1
  ${LoopUntil} $R2 >= 200
  ${If} $R1 <> 0
    !insertmacro Record "${KEY}" "shown"
    SendMessage $R1 ${WM_COMMAND} ${BUTTON} 0 /TIMEOUT=200
  ${Else}
    !insertmacro Record "${KEY}" "missing"
  ${EndIf}
!macroend

Section "Main"
  OrvanCancel::Poll
  Pop $R0
  !insertmacro Record "poll_start" "$R0"
  OrvanCancel::SetPhase "copying"
  Pop $R0
  !insertmacro Record "set_phase_copying" "$R0"

  ${IfNot} ${Silent}
    ; The user presses Cancel, then chooses to continue.
    SendMessage $HWNDPARENT ${WM_COMMAND} 2 0 /TIMEOUT=200
    !insertmacro AnswerDialog "dialog_cancel_button" 1
    Sleep 300
    OrvanCancel::Poll
    Pop $R0
    !insertmacro Record "poll_after_continue" "$R0"

    ; The user closes the window, then confirms the cancellation; the script's commit waits for it.
    SendMessage $HWNDPARENT ${WM_SYSCOMMAND} 0xF060 0 /TIMEOUT=200
    !insertmacro AnswerDialog "dialog_close_request" 1001
  ${EndIf}

  OrvanCancel::BeginCommit
  Pop $R0
  !insertmacro Record "begin_commit" "$R0"
  OrvanCancel::Poll
  Pop $R0
  !insertmacro Record "poll_end" "$R0"

  ${IfNot} ${Silent}
    OrvanCancel::SetPhase "rolling_back"
    Pop $R0
    !insertmacro Record "set_phase_rolling_back" "$R0"
    OrvanCancel::SetPhase "cancelled"
    Pop $R0
    !insertmacro Record "set_phase_cancelled" "$R0"
    OrvanCancel::Poll
    Pop $R0
    !insertmacro Record "poll_cancelled" "$R0"
  ${EndIf}
SectionEnd

Function .onGUIEnd
  OrvanCancel::Destroy
  Pop $R0
  !insertmacro Record "destroy" "$R0"
FunctionEnd

Function .onInstSuccess
  ${If} ${Silent}
    OrvanCancel::Destroy
    Pop $R0
    !insertmacro Record "destroy" "$R0"
  ${EndIf}
FunctionEnd
