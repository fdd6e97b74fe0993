// Resource and control identifiers of the Cameras applet, shared by its
// resource script, its code and the tests that drive its window.
#pragma once

#define IDI_CAMERA          100
#define IDI_CAMERA_ABSENT   101
#define IDI_CAMERA_PROBLEM  102

#define IDS_APPLET_NAME     200
#define IDS_APPLET_INFO     201

#define IDD_CAMERAS         300
#define IDD_RESULT          301
#define IDD_PROPERTIES      302

#define IDM_CAMERA          400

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
#define IDC_PROPERTIES      1009
// The list's own line when it has no camera: a child of the list view.
#define IDC_LIST_EMPTY      1010

// The context menu of a camera in the list.
#define IDM_PROPERTIES      1020
#define IDM_CHECK_CAMERA    1021
#define IDM_REMOVE_CAMERA   1022
#define IDM_REFRESH         1023

// The result window of Check, Install from file and Remove.
#define IDC_RESULT_SUMMARY  1100
#define IDC_RESULT_OUTPUT   1101
#define IDC_RESULT_WORDS    1102
#define IDC_RESULT_SHOW     1103
#define IDC_RESULT_LABEL    1104

// The Properties window of a camera.
#define IDC_PROP_GENERAL    1200
#define IDC_PROP_ADVANCED   1201

// The list view's columns.
#define CAMERAS_COLUMN_NAME  0
#define CAMERAS_COLUMN_STATE 1
