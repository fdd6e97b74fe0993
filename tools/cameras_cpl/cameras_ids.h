// Resource and control identifiers of the Cameras applet, shared by its
// resource script, its code and the tests that drive its window.
#pragma once

#define IDI_CAMERA          100
#define IDI_CAMERA_ABSENT   101
#define IDI_CAMERA_OTHER    102

#define IDS_APPLET_NAME     200
#define IDS_APPLET_INFO     201

#define IDD_CAMERAS         300
#define IDD_RESULT          301

// The main window.
#define IDC_LIST_LABEL      1000
#define IDC_LIST            1001
#define IDC_SUMMARY         1002
#define IDC_DETAILS_LABEL   1003
#define IDC_DETAILS         1004
#define IDC_CHECK           1005
#define IDC_INSTALL         1006
#define IDC_REMOVE          1007
#define IDC_REFRESH         1008

// The result window of Check, Install from file and Remove.
#define IDC_RESULT_SUMMARY  1100
#define IDC_RESULT_OUTPUT   1101

// The list view's columns.
#define CAMERAS_COLUMN_NAME  0
#define CAMERAS_COLUMN_STATE 1
