# Builds the MSI: stages quillpost.exe (signed when a certificate is given),
# templates/, static/ and the settings template, runs wixl, completes the
# tables wixl cannot express, and signs the MSI.
#
#   cmake -DEXE=quillpost.exe -DSOURCE_DIR=<tree> -DINI=quillpost.ini -DVERSION=x.y.z
#         -DOUT=Quillpost-x.y.z-x64.msi -DWORK=<scratch folder>
#         [-DPFX=cert.pfx -DPASSWORD_FILE=pass.txt [-DTIMESTAMP_URL=http://...]]
#         -P BuildMsi.cmake
#
# Needs wixl and msibuild (msitools), and osslsigncode when signing.
foreach(v EXE SOURCE_DIR INI VERSION OUT WORK)
  if(NOT DEFINED ${v} OR "${${v}}" STREQUAL "")
    message(FATAL_ERROR "BuildMsi.cmake: ${v} is not set")
  endif()
endforeach()
foreach(tool wixl msibuild)
  find_program(_${tool} ${tool})
  if(NOT _${tool})
    message(FATAL_ERROR "${tool} is missing: install the Debian package msitools/wixl (scripts/deps.sh --test)")
  endif()
endforeach()
if(PFX)
  find_program(_osslsigncode osslsigncode)
  if(NOT _osslsigncode)
    message(FATAL_ERROR "osslsigncode is missing: install it (scripts/deps.sh --test)")
  endif()
  if(NOT EXISTS "${PASSWORD_FILE}")
    message(FATAL_ERROR "PASSWORD_FILE is not set or missing for ${PFX}")
  endif()
endif()

# Authenticode, SHA-256, timestamped when a server is given.
function(sign in out)
  set(ts)
  if(TIMESTAMP_URL)
    set(ts -ts ${TIMESTAMP_URL})
  endif()
  file(REMOVE ${out})
  execute_process(COMMAND ${_osslsigncode} sign -pkcs12 ${PFX} -readpass ${PASSWORD_FILE} -h sha256
                          -n "鹊邮 Quillpost" ${ts} -in ${in} -out ${out}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "osslsigncode could not sign ${in}: ${log}")
  endif()
endfunction()

set(stage ${WORK}/stage)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${stage})
if(PFX)
  sign(${EXE} ${stage}/quillpost.exe)
else()
  file(COPY_FILE ${EXE} ${stage}/quillpost.exe)
endif()
file(COPY ${SOURCE_DIR}/templates ${SOURCE_DIR}/static DESTINATION ${stage})
file(COPY_FILE ${INI} ${stage}/quillpost.ini)
file(COPY_FILE ${SOURCE_DIR}/installer/quillpost.wxs ${stage}/quillpost.wxs)

set(msi ${WORK}/unsigned.msi)
execute_process(COMMAND ${_wixl} -a x64 -D Version=${VERSION} -o ${msi} quillpost.wxs
                WORKING_DIRECTORY ${stage} RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "wixl failed: ${log}")
endif()

# What wixl 0.101 leaves out, written with msibuild:
# - it never sets the database code page, and text outside ASCII is lost
#   without one: the code page becomes 936 (GBK) and the Chinese texts are
#   written afterwards (the .wxs carries ASCII names in their place);
# - it has no NeverOverwrite (128): the settings file an administrator edited
#   stays on upgrade;
# - it ignores MajorUpgrade/@Schedule and custom actions' After: the running
#   service is asked to quit and the task removed right after
#   InstallInitialize, before any file is replaced or removed; the old
#   version is removed after the new one's files are in place (InstallExecute,
#   then RemoveExistingProducts: the components, the settings file among
#   them, stay shared), and only then is the task registered and started, so
#   an old package whose removal deletes the task (Wine does not set
#   UPGRADINGPRODUCTCODE for it) cannot undo them;
# - it makes every shortcut an advertised one (target: the feature), which
#   repairs the install on use; they point at quillpost.exe instead;
# - it writes no file version: without one Windows Installer takes
#   quillpost.exe for an unversioned file, which never replaces the
#   versioned one on disk ("versioned files win"), so neither an upgrade nor
#   a package after a self-update would install its executable; it carries
#   the version of its VERSIONINFO resource (x.y.z.0), and the higher version
#   wins;
# - it has no Property/@Secure: PORT and ALLOWED_ORIGINS must reach the
#   elevated part of an install started by an administrator;
# - it writes no Icon table: the Programs list's icon (ARPPRODUCTICON) is
#   the program's icon file, imported as a stream of that table;
# - the Programs list's install location and size (below);
# - it has no RemoveFile with a name: the uninstall removes the
#   "autostart.pending" a refused task registration may have left.
# The Programs list's entry: where the program is (ARPINSTALLLOCATION, set
# from INSTALLDIR once the costing has resolved it) and its size in KB
# (ARPSIZE, the staged files added up).
file(GLOB_RECURSE staged_files ${stage}/*)
set(staged_bytes 0)
foreach(f IN LISTS staged_files)
  if(NOT f MATCHES "quillpost\\.wxs$")
    file(SIZE ${f} size)
    math(EXPR staged_bytes "${staged_bytes} + ${size}")
  endif()
endforeach()
math(EXPR staged_kb "(${staged_bytes} + 1023) / 1024")

file(WRITE ${WORK}/_ForceCodepage.idt "\r\n\r\n936\t_ForceCodepage\r\n")
# A binary column's cell names a file in the folder called after the table,
# read from msibuild's working folder.
file(MAKE_DIRECTORY ${WORK}/Icon)
file(COPY_FILE ${SOURCE_DIR}/src/service/quillpost.ico ${WORK}/Icon/quillpost.ico)
file(WRITE ${WORK}/Icon.idt "Name\tData\r\ns72\tv0\r\nIcon\tName\r\nquillpost.ico\tquillpost.ico\r\n")
foreach(idt _ForceCodepage Icon)
  execute_process(COMMAND ${_msibuild} ${msi} -i ${WORK}/${idt}.idt WORKING_DIRECTORY ${WORK}
                  RESULT_VARIABLE rc ERROR_VARIABLE log)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "msibuild could not import ${idt}: ${log}")
  endif()
endforeach()
set(queries
  "UPDATE `Property` SET `Value` = '鹊邮 Quillpost' WHERE `Property` = 'ProductName'"
  "UPDATE `Property` SET `Value` = 'WIX_DOWNGRADE_DETECTED<sep>WIX_UPGRADE_DETECTED<sep>PORT<sep>ALLOWED_ORIGINS' WHERE `Property` = 'SecureCustomProperties'"
  "UPDATE `Feature` SET `Title` = '鹊邮 Quillpost' WHERE `Feature` = 'Service'"
  "UPDATE `Shortcut` SET `Name` = '鹊邮 Quillpost', `Description` = '启动鹊邮 Quillpost' WHERE `Shortcut` = 'StartService'"
  "UPDATE `Shortcut` SET `Name` = '鹊邮状态页', `Description` = '打开鹊邮的状态页' WHERE `Shortcut` = 'StatusPage'"
  "UPDATE `Shortcut` SET `Target` = '[#quillpost.exe]'"
  "UPDATE `LaunchCondition` SET `Description` = '已安装更新版本的鹊邮 Quillpost。' WHERE `Condition` = 'NOT WIX_DOWNGRADE_DETECTED'"
  "UPDATE `Component` SET `Attributes` = 384 WHERE `Component` = 'SettingsFile'"
  "UPDATE `File` SET `Version` = '${VERSION}.0', `Language` = '0' WHERE `File` = 'quillpost.exe'"
  "UPDATE `InstallExecuteSequence` SET `Sequence` = 1501 WHERE `Action` = 'QuitRunning'"
  "UPDATE `InstallExecuteSequence` SET `Sequence` = 1502 WHERE `Action` = 'UnregisterAutostart'"
  "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('InstallExecute', 6500)"
  "UPDATE `InstallExecuteSequence` SET `Sequence` = 6550 WHERE `Action` = 'RemoveExistingProducts'"
  "UPDATE `InstallExecuteSequence` SET `Sequence` = 6560 WHERE `Action` = 'RegisterAutostart'"
  "UPDATE `InstallExecuteSequence` SET `Sequence` = 6570 WHERE `Action` = 'StartAutostart'"
  "INSERT INTO `Property` (`Property`, `Value`) VALUES ('ARPSIZE', '${staged_kb}')"
  "INSERT INTO `Property` (`Property`, `Value`) VALUES ('ARPPRODUCTICON', 'quillpost.ico')"
  "INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES ('SetARPINSTALLLOCATION', 51, 'ARPINSTALLLOCATION', '[INSTALLDIR]')"
  "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('SetARPINSTALLLOCATION', 1010)"
  "INSERT INTO `RemoveFile` (`FileKey`, `Component_`, `FileName`, `DirProperty`, `InstallMode`) VALUES ('RemovePendingAutostart', 'Executable', 'autostart.pending', 'INSTALLDIR', 2)")
foreach(q IN LISTS queries)
  string(REPLACE "<sep>" ";" q "${q}")  # ";" would split the CMake list
  execute_process(COMMAND ${_msibuild} ${msi} -q "${q}" RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "msibuild failed on ${q}: ${log}")
  endif()
endforeach()

if(PFX)
  sign(${msi} ${OUT})
else()
  file(COPY_FILE ${msi} ${OUT})
endif()
