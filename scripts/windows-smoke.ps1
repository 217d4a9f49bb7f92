<#
.SYNOPSIS
  Checks the Windows build of the Corvantis shell on a real Windows machine: what the Linux
  cross-build cannot run under Wine (the WebView2 runtime, persisted CNG keys).

.DESCRIPTION
  Needs the WebView2 runtime installed and WebView2Loader.dll (x64) beside corvantis.exe.
  Starts the shell against the given service URL, watches its main window, checks that the
  installation key exists in the current user's key storage and that the web view's profile
  folder was made, closes the window the way a user would, and prints what passed.
  Exit status: 0 when every check passed, 1 otherwise.

  Memory: once the page has loaded it prints the engine's processes (WebView2's, below the shell's
  process) with their working sets, then waits up to -OverlaySeconds for the overlay to be opened
  from the page and prints them again, with the ratio of the two totals. Both web views share one
  engine environment, so the overlay should add a page, not a browser. The overlay is then checked
  where only the real engine tells: it opens on the main window's monitor, its edges reach its own
  hit test (resize with the mouse) rather than the engine's window, and the pictures of its first
  second show no white frame.

  With -ReleaseExe, the release build (the exe that ships, in a folder with its own
  WebView2Loader.dll) goes through the same checks after the development one, and a picture of
  its window is taken once the opening page should be painted.

  With -Setup (a Corvantis-Setup.exe made by scripts/release), the installer is checked where
  only Windows can: its Authenticode signature and what SmartScreen will see of it (the mark of
  the web, shown for the tester to judge), a silent install with no elevation prompt (no
  consent.exe appears, the Setup's token is not elevated) into LOCALAPPDATA\Programs\Corvantis
  with its HKCU uninstall entry (its size that of the three installed files) and Start menu
  shortcut, a real file lock (an install over a running client waits, then gives up with status
  3 and leaves it whole), /R starting the installed client, a silent uninstall that keeps the
  installation key and the profile, and one with /REMOVEDATA that removes them (the key from the
  user's key storage, which Wine cannot keep). Someone else's corvantis.exe.old, put in that folder first,
  must be there unchanged after every run, the uninstall's included.
  The installer's interactive wizard (French, the WebView2 notice on a machine without the
  runtime) is for the tester to look at: run the Setup without /S. A silent update (/S /R over
  an installed version) is watched: the real engine must show the opening page within the
  Setup's wait, or the previous version is put back (status 5).

  With -UpdateChecks (the development exe against a local corvantis-devservice, whose records
  it reads), the update's guards where only Windows has them: the administrators' policy value
  (HKCU\Software\Policies\Corvantis DisableSelfUpdate = 1) stops the release check before any
  request, and without it the release is fetched, its signature checked with the real BCrypt
  and the update offered to the page.

  With -ProxyChecks (the development exe against a local corvantis-devservice, on a machine
  whose proxy settings, WPAD or PAC script name a proxy for the service), the client's own
  requests behind that proxy: with the ProxyMode policy "system" the handshake reaches the
  service through it (a proxy that asks for the user's Windows logon, Negotiate or NTLM, gets
  it), with "direct" it goes without it; the proxy the system names is printed.

.EXAMPLE
  powershell -ExecutionPolicy Bypass -File windows-smoke.ps1 -ServiceUrl https://app.corvantis.com
  powershell -ExecutionPolicy Bypass -File windows-smoke.ps1 -ServiceUrl https://app.corvantis.com -Setup release\Corvantis-Setup.exe
  powershell -ExecutionPolicy Bypass -File windows-smoke.ps1 -ServiceUrl https://app.corvantis.com -Exe dev\corvantis.exe -ReleaseExe release\corvantis.exe
#>
param(
  [Parameter(Mandatory = $true)][string]$ServiceUrl,
  [string]$Exe = (Join-Path $PSScriptRoot 'corvantis.exe'),
  [string]$ReleaseExe = '',
  [string]$Setup = '',
  [string]$Version = '',
  [int]$WaitSeconds = 45,
  [int]$OverlaySeconds = 60,
  [switch]$UpdateChecks,
  [switch]$ProxyChecks
)

$ErrorActionPreference = 'Stop'
$KeyName = 'Corvantis.Client.Installation.v1'
$Providers = [ordered]@{
  'platform' = 'Microsoft Platform Crypto Provider'
  'software' = 'Microsoft Software Key Storage Provider'
}
$script:Failures = 0

function Report([string]$Name, [bool]$Passed, [string]$Detail = '') {
  $mark = if ($Passed) { 'PASS' } else { 'FAIL' }
  if (-not $Passed) { $script:Failures++ }
  if ($Detail) { Write-Output ("{0}  {1}: {2}" -f $mark, $Name, $Detail) }
  else { Write-Output ("{0}  {1}" -f $mark, $Name) }
}

Add-Type -AssemblyName System.Core
Add-Type -AssemblyName System.Windows.Forms
Add-Type -AssemblyName System.Drawing
Add-Type @'
using System;
using System.Runtime.InteropServices;
public static class CorvantisSmokeWin32 {
  [StructLayout(LayoutKind.Sequential)] public struct RECT { public int Left, Top, Right, Bottom; }
  [DllImport("user32.dll")] public static extern bool GetWindowRect(IntPtr window, out RECT rect);
  [DllImport("user32.dll")] public static extern bool GetClientRect(IntPtr window, out RECT rect);
  [DllImport("user32.dll")] public static extern uint GetDpiForWindow(IntPtr window);
  [DllImport("user32.dll")] public static extern IntPtr SendMessageW(IntPtr window, uint message, IntPtr w, IntPtr l);
  [DllImport("user32.dll", CharSet = CharSet.Unicode)] public static extern IntPtr FindWindowW(string className, string title);
  [DllImport("user32.dll")] public static extern uint GetWindowThreadProcessId(IntPtr window, out uint processId);
  [StructLayout(LayoutKind.Sequential)] public struct POINT { public int X, Y; }
  [DllImport("user32.dll")] public static extern IntPtr WindowFromPoint(POINT point);
  [DllImport("user32.dll")] public static extern IntPtr MonitorFromWindow(IntPtr window, uint flags);
  [DllImport("user32.dll")] public static extern IntPtr SetThreadDpiAwarenessContext(IntPtr context);
}
'@

# The shell is per-monitor DPI aware and lays its window out in physical pixels; PowerShell is
# not, and above 100 % the system would hand it scaled sizes and positions of that window. So the
# thread that reads them is made per-monitor aware first (v2, else v1), wherever sizes are read.
function Use-PhysicalPixels {
  try {
    if ([CorvantisSmokeWin32]::SetThreadDpiAwarenessContext([IntPtr]::new(-4)) -eq [IntPtr]::Zero) {
      $null = [CorvantisSmokeWin32]::SetThreadDpiAwarenessContext([IntPtr]::new(-3))
    }
  } catch {
    # Before Windows 10 1607 there is no such call; the process's own awareness applies.
  }
}
Use-PhysicalPixels

# Runs the shell with CORVANTIS_BASE set; returns the process (its standard error goes to a file).
function Start-Shell([string]$Exe, [string]$Base, [string]$ErrorFile) {
  $previous = $env:CORVANTIS_BASE
  $env:CORVANTIS_BASE = $Base
  try {
    $process = Start-Process -FilePath $Exe -PassThru -RedirectStandardError $ErrorFile
    # Holding the handle from the start keeps the exit code readable once the process has ended.
    $null = $process.Handle
    return $process
  } finally {
    $env:CORVANTIS_BASE = $previous
  }
}

# The processes below the shell's (WebView2's browser, renderers, GPU and utility processes) with
# their working sets; the shell's own process is listed apart.
function Get-EngineMemory([int]$ShellId) {
  $all = @(Get-CimInstance Win32_Process)
  $below = @{}
  $queue = New-Object System.Collections.Queue
  $queue.Enqueue([uint32]$ShellId)
  while ($queue.Count -gt 0) {
    $parent = $queue.Dequeue()
    foreach ($child in $all) {
      if ($child.ParentProcessId -eq $parent -and -not $below.ContainsKey($child.ProcessId)) {
        $below[$child.ProcessId] = $child
        $queue.Enqueue($child.ProcessId)
      }
    }
  }
  $shell = $all | Where-Object { $_.ProcessId -eq $ShellId }
  $engine = @($below.Values)
  $kinds = $engine | ForEach-Object {
    if ($_.CommandLine -match '--type=([a-z-]+)') { $Matches[1] } else { 'browser' }
  }
  return [pscustomobject]@{
    Count = $engine.Count
    EngineMB = [math]::Round((($engine | Measure-Object -Property WorkingSetSize -Sum).Sum) / 1MB, 1)
    ShellMB = [math]::Round($shell.WorkingSetSize / 1MB, 1)
    Kinds = (($kinds | Group-Object | ForEach-Object { "{0} x{1}" -f $_.Name, $_.Count }) -join ', ')
  }
}

function Write-Memory([string]$When, $Memory) {
  Write-Output ("MEMORY  {0}: {1} engine processes ({2}), working sets {3} MB; shell {4} MB; total {5} MB" -f `
      $When, $Memory.Count, $Memory.Kinds, $Memory.EngineMB, $Memory.ShellMB, ($Memory.EngineMB + $Memory.ShellMB))
}

function Find-Key {
  foreach ($label in $Providers.Keys) {
    $provider = New-Object System.Security.Cryptography.CngProvider($Providers[$label])
    try {
      if ([System.Security.Cryptography.CngKey]::Exists($KeyName, $provider)) { return $label }
    } catch {
      # A provider that cannot be opened here (no TPM) simply holds no key.
    }
  }
  return $null
}

# A picture of the window's client area; true when it holds more than one colour, as the opening
# page (a dark mark and text on a light page, or the reverse) or a service page does.
function Save-WindowPicture([IntPtr]$Window, [string]$File) {
  Use-PhysicalPixels
  $client = New-Object CorvantisSmokeWin32+RECT
  [CorvantisSmokeWin32]::GetClientRect($Window, [ref]$client) | Out-Null
  $frame = New-Object CorvantisSmokeWin32+RECT
  [CorvantisSmokeWin32]::GetWindowRect($Window, [ref]$frame) | Out-Null
  $width = [math]::Max(1, $client.Right)
  $height = [math]::Max(1, $client.Bottom)
  $bitmap = New-Object System.Drawing.Bitmap($width, $height)
  $graphics = [System.Drawing.Graphics]::FromImage($bitmap)
  # The client area sits at the bottom of the frame, centred between the side borders.
  $border = [math]::Floor((($frame.Right - $frame.Left) - $width) / 2)
  $left = $frame.Left + $border
  $top = $frame.Bottom - $border - $height
  $graphics.CopyFromScreen($left, $top, 0, 0, $bitmap.Size)
  $bitmap.Save($File, [System.Drawing.Imaging.ImageFormat]::Png)
  $colours = @{}
  for ($x = 0; $x -lt $width; $x += [math]::Max(1, [math]::Floor($width / 40))) {
    for ($y = 0; $y -lt $height; $y += [math]::Max(1, [math]::Floor($height / 40))) {
      $colours[$bitmap.GetPixel($x, $y).ToArgb()] = $true
    }
  }
  $graphics.Dispose()
  $bitmap.Dispose()
  return $colours.Count -gt 1
}

# The share of sampled pixels of a screen area that are pure white, in percent.
function Get-WhiteShare([int]$Left, [int]$Top, [int]$Width, [int]$Height) {
  $bitmap = New-Object System.Drawing.Bitmap([math]::Max(1, $Width), [math]::Max(1, $Height))
  $graphics = [System.Drawing.Graphics]::FromImage($bitmap)
  $graphics.CopyFromScreen($Left, $Top, 0, 0, $bitmap.Size)
  $white = 0
  $all = 0
  for ($x = 0; $x -lt $bitmap.Width; $x += [math]::Max(1, [math]::Floor($bitmap.Width / 20))) {
    for ($y = 0; $y -lt $bitmap.Height; $y += [math]::Max(1, [math]::Floor($bitmap.Height / 40))) {
      $all++
      if ($bitmap.GetPixel($x, $y).ToArgb() -eq -1) { $white++ }
    }
  }
  $graphics.Dispose()
  $bitmap.Dispose()
  return [math]::Round(100 * $white / [math]::Max(1, $all))
}

# What the mouse finds at a screen point: the hit-test code of the window there and whether that
# window is `Window` itself (not a child of it, such as the engine's).
function Get-Hit([IntPtr]$Window, [int]$X, [int]$Y) {
  $point = New-Object CorvantisSmokeWin32+POINT
  $point.X = $X
  $point.Y = $Y
  $found = [CorvantisSmokeWin32]::WindowFromPoint($point)
  $packed = [IntPtr](($Y -band 0xFFFF) * 0x10000 + ($X -band 0xFFFF))
  $code = [int][CorvantisSmokeWin32]::SendMessageW($found, 0x0084, [IntPtr]::Zero, $packed)
  return [pscustomobject]@{ Code = $code; Own = ($found -eq $Window) }
}

# The overlay as only real Windows and WebView2 show it: on the main window's monitor, resizable
# by its edges although the engine's window fills it, and never white while it opens.
function Test-Overlay([IntPtr]$Main, [IntPtr]$Overlay, $Frames) {
  $screens = [System.Windows.Forms.Screen]::AllScreens.Count
  $sameMonitor = [CorvantisSmokeWin32]::MonitorFromWindow($Overlay, 2) -eq `
      [CorvantisSmokeWin32]::MonitorFromWindow($Main, 2)
  Report "the overlay opens on the main window's monitor" $sameMonitor `
      ("{0} monitor(s); with two, move the main window to the other one before opening it" -f $screens)

  $frame = New-Object CorvantisSmokeWin32+RECT
  [CorvantisSmokeWin32]::GetWindowRect($Overlay, [ref]$frame) | Out-Null
  $middleY = [int](($frame.Top + $frame.Bottom) / 2)
  # HTLEFT 10, HTRIGHT 11, HTBOTTOMRIGHT 17: the window's own answers, not the engine's HTCLIENT.
  $edges = @(
    @{ Name = 'left edge'; X = $frame.Left + 1; Y = $middleY; Code = 10 },
    @{ Name = 'right edge'; X = $frame.Right - 2; Y = $middleY; Code = 11 },
    @{ Name = 'bottom right corner'; X = $frame.Right - 2; Y = $frame.Bottom - 2; Code = 17 }
  )
  foreach ($edge in $edges) {
    $hit = Get-Hit $Overlay $edge.X $edge.Y
    Report ("the overlay's {0} resizes it with the mouse" -f $edge.Name) `
        ($hit.Own -and $hit.Code -eq $edge.Code) ("hit test {0}, the overlay's own: {1}" -f $hit.Code, $hit.Own)
  }

  $whiteFrames = @($Frames | Where-Object { $_ -ge 50 }).Count
  Report 'the overlay shows no white frame while it opens' ($Frames.Count -gt 0 -and $whiteFrames -eq 0) `
      ("{0} of {1} pictures of its first second mostly white (percent white: {2})" -f `
          $whiteFrames, $Frames.Count, ($Frames -join ' '))
  Write-Output 'Look at the overlay: drag its edges with the mouse; it must follow.'
}

function Test-Shell([string]$Exe, [string]$Build) {
  Write-Output "Corvantis Windows smoke test ($Build build): $Exe against $ServiceUrl"
  if (-not (Test-Path $Exe)) { Report "$Build executable exists" $false $Exe; return }
  $folder = Split-Path -Parent (Resolve-Path $Exe)
  $work = Join-Path ([System.IO.Path]::GetTempPath()) ("corvantis-smoke-" + [guid]::NewGuid())
  New-Item -ItemType Directory -Path $work | Out-Null

  # The executable's resources.
  $version = (Get-Item $Exe).VersionInfo
  $expected = if ($Version) { [regex]::Escape($Version) } else { '\d+\.\d+\.\d+' }
  Report 'version resource' (($version.FileVersion -match "^$expected") -and ($version.ProductVersion -match "^$expected") -and ($version.ProductName -eq 'corvantis-stock')) `
    ("file {0}, product {1}, name {2}" -f $version.FileVersion, $version.ProductVersion, $version.ProductName)
  $icon = [System.Drawing.Icon]::ExtractAssociatedIcon((Resolve-Path $Exe))
  Report 'icon resource' ($null -ne $icon)

  Report 'WebView2Loader.dll beside the executable' (Test-Path (Join-Path $folder 'WebView2Loader.dll'))

  # A start-up failure: one line on standard error, status 1, no window left.
  $errors = Join-Path $work 'invalid.err'
  $process = Start-Shell $Exe 'http://app.example' $errors
  if ($process.WaitForExit(20000)) {
    $line = (Get-Content $errors -Raw)
    if ($null -eq $line) { $line = '' }
    $line = $line.TrimEnd("`r", "`n")
    Report 'invalid CORVANTIS_BASE is reported' (($process.ExitCode -eq 1) -and ($line -eq 'Error: "CORVANTIS_BASE doit utiliser HTTPS en production"')) `
      ("status {0}, stderr: {1}" -f $process.ExitCode, $line)
  } else {
    $process.Kill()
    Report 'invalid CORVANTIS_BASE is reported' $false 'the program did not end'
  }

  # The real start against the service.
  $profileFolder = Join-Path $env:LOCALAPPDATA 'Corvantis\WebView2'
  $errors = Join-Path $work 'run.err'
  $started = Get-Date
  $process = Start-Shell $Exe $ServiceUrl $errors
  $window = [IntPtr]::Zero
  while (((Get-Date) - $started).TotalSeconds -lt $WaitSeconds -and -not $process.HasExited) {
    $process.Refresh()
    if ($process.MainWindowHandle -ne [IntPtr]::Zero -and $process.MainWindowTitle -eq 'Corvantis') {
      $window = $process.MainWindowHandle
      break
    }
    Start-Sleep -Milliseconds 250
  }
  if ($process.HasExited) {
    $line = (Get-Content $errors -Raw)
    Report 'shell starts with the WebView2 runtime' $false ("ended with status {0}: {1}" -f $process.ExitCode, $line)
    return
  }
  Report 'main window "Corvantis" is shown' ($window -ne [IntPtr]::Zero)

  if ($window -ne [IntPtr]::Zero) {
    Use-PhysicalPixels
    $frame = New-Object CorvantisSmokeWin32+RECT
    $client = New-Object CorvantisSmokeWin32+RECT
    [CorvantisSmokeWin32]::GetWindowRect($window, [ref]$frame) | Out-Null
    [CorvantisSmokeWin32]::GetClientRect($window, [ref]$client) | Out-Null
    $dpi = [CorvantisSmokeWin32]::GetDpiForWindow($window)
    $screen = [System.Windows.Forms.Screen]::FromHandle($window).Bounds
    $width = $frame.Right - $frame.Left
    $height = $frame.Bottom - $frame.Top
    $x = if ($screen.Width -ge $width) { $screen.X + [math]::Floor(($screen.Width - $width) / 2) } else { $screen.X }
    $y = if ($screen.Height -ge $height) { $screen.Y + [math]::Floor(($screen.Height - $height) / 2) } else { $screen.Y }
    Report 'main window centred on its monitor' (($frame.Left -eq $x) -and ($frame.Top -eq $y)) `
      ("frame at {0},{1} size {2}x{3}; monitor {4}" -f $frame.Left, $frame.Top, $width, $height, $screen)
    $expectedWidth = [math]::Round(1440 * $dpi / 96)
    $expectedHeight = [math]::Round(900 * $dpi / 96)
    Report 'client area 1440 x 900 logical units' (($client.Right -eq $expectedWidth) -and ($client.Bottom -eq $expectedHeight)) `
      ("{0}x{1} physical at {2} dpi" -f $client.Right, $client.Bottom, $dpi)
    $hasIcon = [CorvantisSmokeWin32]::SendMessageW($window, 0x007F, [IntPtr]1, [IntPtr]::Zero) -ne [IntPtr]::Zero
    Report 'main window icon' $hasIcon
  }

  # The access worker acquires the key before its first request, so it exists even when the service
  # cannot be reached.
  $label = $null
  while (((Get-Date) - $started).TotalSeconds -lt $WaitSeconds -and -not $label) {
    $label = Find-Key
    if (-not $label) { Start-Sleep -Milliseconds 500 }
  }
  Report "installation key '$KeyName' in the user's key storage" ($null -ne $label) ("provider: {0}" -f $label)

  $engineProfile = Join-Path $profileFolder 'EBWebView'
  while (((Get-Date) - $started).TotalSeconds -lt $WaitSeconds -and -not (Test-Path $engineProfile)) {
    Start-Sleep -Milliseconds 500
  }
  Report 'web view profile under LOCALAPPDATA\Corvantis\WebView2' (Test-Path $engineProfile) $engineProfile

  if ($window -ne [IntPtr]::Zero) {
    # The opening page at least: the real engine has painted the window by now.
    Start-Sleep -Seconds 3
    $picture = Join-Path ([System.IO.Path]::GetTempPath()) ("corvantis-{0}-window.png" -f $Build)
    Report 'the window shows a page, not a blank area' (Save-WindowPicture $window $picture) $picture
  }

  if ($window -ne [IntPtr]::Zero -and -not $process.HasExited) {
    $closed = Get-EngineMemory $process.Id
    Write-Memory 'overlay closed' $closed
    Write-Output ("Open the overlay from the page now (waiting up to {0} s), with the main window on a" -f $OverlaySeconds)
    Write-Output 'second monitor if there is one and nothing white at the top right of that monitor ...'
    $overlay = [IntPtr]::Zero
    $asked = Get-Date
    # Looked for often: its first frames are pictured as soon as it appears.
    while (((Get-Date) - $asked).TotalSeconds -lt $OverlaySeconds -and -not $process.HasExited) {
      $found = [CorvantisSmokeWin32]::FindWindowW($null, 'Corvantis Overlay')
      $owner = [uint32]0
      if ($found -ne [IntPtr]::Zero) { [CorvantisSmokeWin32]::GetWindowThreadProcessId($found, [ref]$owner) | Out-Null }
      if ($owner -eq $process.Id) { $overlay = $found; break }
      Start-Sleep -Milliseconds 10
    }
    if ($overlay -ne [IntPtr]::Zero) {
      $frames = @()
      $appeared = Get-Date
      while (((Get-Date) - $appeared).TotalSeconds -lt 1) {
        $rect = New-Object CorvantisSmokeWin32+RECT
        [CorvantisSmokeWin32]::GetWindowRect($overlay, [ref]$rect) | Out-Null
        $frames += Get-WhiteShare $rect.Left $rect.Top ($rect.Right - $rect.Left) ($rect.Bottom - $rect.Top)
      }
      Start-Sleep -Seconds 5  # its page loads and the engine settles
      Test-Overlay $window $overlay $frames
      $open = Get-EngineMemory $process.Id
      Write-Memory 'overlay open' $open
      $before = $closed.EngineMB + $closed.ShellMB
      if ($before -gt 0) {
        Write-Output ("MEMORY  overlay open / closed = {0:N2}; engine processes {1} -> {2}" -f `
            (($open.EngineMB + $open.ShellMB) / $before), $closed.Count, $open.Count)
      }
    } else {
      Write-Output 'MEMORY  the overlay was not opened; only the figure without it was taken'
    }
  }

  $running = -not $process.HasExited
  Report 'shell keeps running' $running
  $stderrText = (Get-Content $errors -Raw)
  Report 'nothing on standard error' ([string]::IsNullOrEmpty($stderrText)) $stderrText

  Write-Output ''
  Write-Output 'Look at the window now: the opening page, then the service page once access is granted.'
  Write-Output 'Closing it the way a user would ...'
  if ($running) {
    $process.CloseMainWindow() | Out-Null
    if ($process.WaitForExit(15000)) {
      Report 'closing the main window ends the program with status 0' ($process.ExitCode -eq 0) ("status {0}" -f $process.ExitCode)
    } else {
      $process.Kill()
      Report 'closing the main window ends the program with status 0' $false 'still running after 15 s'
    }
  }

  Remove-Item -Recurse -Force $work -ErrorAction SilentlyContinue
  Write-Output ''
}

# Runs a program to its end, watching for an elevation prompt meanwhile; its exit code.
function Invoke-Watched([string]$File, [string[]]$Arguments, [int]$Seconds) {
  $process = Start-Process -FilePath $File -ArgumentList $Arguments -PassThru
  $null = $process.Handle
  $script:Prompted = $false
  $deadline = (Get-Date).AddSeconds($Seconds)
  while (-not $process.HasExited -and (Get-Date) -lt $deadline) {
    if (Get-Process -Name consent -ErrorAction SilentlyContinue) { $script:Prompted = $true }
    Start-Sleep -Milliseconds 200
  }
  if (-not $process.HasExited) { $process.Kill(); return $null }
  return $process.ExitCode
}

function Test-Setup([string]$Setup) {
  Write-Output "== $Setup"
  $signature = Get-AuthenticodeSignature $Setup
  Report 'the Setup is signed' ($signature.Status -eq 'Valid') ("{0} {1}" -f $signature.Status, $signature.SignerCertificate.Subject)
  $zone = Get-Content -Path $Setup -Stream Zone.Identifier -ErrorAction SilentlyContinue
  Write-Output ("INFO  mark of the web: {0} (a downloaded Setup carries ZoneId=3; SmartScreen judges it by its signature's reputation: start it once by double-click and look)" -f ($(if ($zone) { $zone -join ' ' } else { 'none' })))

  $folder = Join-Path $env:LOCALAPPDATA 'Programs\Corvantis'
  $entryKey = 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Uninstall\Corvantis'
  $installed = @('corvantis.exe', 'WebView2Loader.dll', 'uninstall.exe')
  # Someone else's file under the name a Setup once used for its own copy: never the Setup's.
  $foreign = Join-Path $folder 'corvantis.exe.old'
  $foreignText = 'A copy someone kept by hand; not the Setup''s.'
  New-Item -ItemType Directory -Force -Path $folder | Out-Null
  Set-Content -Path $foreign -Value $foreignText -NoNewline
  $status = Invoke-Watched $Setup @('/S') 120
  Report 'silent install, status 0' ($status -eq 0) ("status {0}" -f $status)
  Report 'no elevation prompt' (-not $script:Prompted)
  Report 'installed per user' ((Test-Path (Join-Path $folder 'corvantis.exe')) -and (Test-Path (Join-Path $folder 'WebView2Loader.dll')) -and (Test-Path (Join-Path $folder 'uninstall.exe'))) $folder
  $entry = Get-ItemProperty -Path $entryKey -ErrorAction SilentlyContinue
  Report 'uninstall entry under HKCU' ($null -ne $entry -and $entry.DisplayName -eq 'Corvantis') ("version {0}" -f $entry.DisplayVersion)
  # The entry's size: the three installed files, in KiB rounded up, and nothing else of the folder.
  $bytes = ($installed | ForEach-Object { (Get-Item (Join-Path $folder $_) -ErrorAction SilentlyContinue).Length } | Measure-Object -Sum).Sum
  $size = [math]::Ceiling($bytes / 1024)
  Report 'its size is that of the installed files' ($null -ne $entry -and $entry.EstimatedSize -eq $size) ("{0} KiB, expected {1}" -f $entry.EstimatedSize, $size)
  Report 'Start menu shortcut' (Test-Path (Join-Path ([Environment]::GetFolderPath('Programs')) 'Corvantis.lnk'))

  # A real lock: the installed client runs while the Setup tries to replace it.
  $errors = Join-Path $env:TEMP 'corvantis-setup-smoke.txt'
  $client = Start-Shell (Join-Path $folder 'corvantis.exe') $ServiceUrl $errors
  Start-Sleep -Seconds 5
  $before = (Get-FileHash (Join-Path $folder 'corvantis.exe')).Hash
  $started = Get-Date
  $status = Invoke-Watched $Setup @('/S') 120
  $waited = ((Get-Date) - $started).TotalSeconds
  Report 'over a running client the Setup waits, then gives up with status 3' ($status -eq 3) ("status {0} after {1:N0} s" -f $status, $waited)
  Report 'and leaves the installed exe as it was' ($before -eq (Get-FileHash (Join-Path $folder 'corvantis.exe')).Hash)
  $client.CloseMainWindow() | Out-Null
  $null = $client.WaitForExit(15000)

  # /R: the installed client is started once the install is done.
  $status = Invoke-Watched $Setup @('/S', '/R') 120
  Start-Sleep -Seconds 3
  $relaunched = Get-Process -Name corvantis -ErrorAction SilentlyContinue | Where-Object { $_.Path -eq (Join-Path $folder 'corvantis.exe') }
  Report '/S /R installs and starts the installed client' (($status -eq 0) -and ($null -ne $relaunched)) ("status {0}" -f $status)
  # /S /R over an installed version keeps it until the new client has shown its opening page in
  # the real engine; 5 would mean it did not within the Setup's wait and the previous one was put back,
  # 6 that it did not and the previous one could not be put back.
  Report 'the started client signalled its start in time (not taken back)' (($status -ne 5) -and ($status -ne 6) -and -not (Test-Path (Join-Path $folder 'corvantis.exe.corvantis-setup-old'))) ("status {0}" -f $status)
  $relaunched | ForEach-Object { $_.CloseMainWindow() | Out-Null; $null = $_.WaitForExit(15000) }
  Report 'someone else''s corvantis.exe.old is still there, unchanged' ((Test-Path $foreign) -and ((Get-Content -Path $foreign -Raw) -eq $foreignText))

  $keyBefore = Find-Key
  $status = Invoke-Watched (Join-Path $folder 'uninstall.exe') @('/S') 120
  # The uninstaller goes on from a copy of itself in the temporary folder.
  $deadline = (Get-Date).AddSeconds(60)
  while (((Test-Path (Join-Path $folder 'uninstall.exe')) -or (Test-Path $entryKey)) -and (Get-Date) -lt $deadline) { Start-Sleep -Milliseconds 500 }
  # What is left in the folder: only someone else's file, which keeps the folder.
  $left = @(Get-ChildItem -Path $folder -Force -ErrorAction SilentlyContinue | ForEach-Object { $_.Name })
  Report 'silent uninstall removes the program, shortcut and entry' ((($left -join ',') -eq 'corvantis.exe.old') -and ((Get-Content -Path $foreign -Raw) -eq $foreignText) -and (-not (Test-Path $entryKey)) -and (-not (Test-Path (Join-Path ([Environment]::GetFolderPath('Programs')) 'Corvantis.lnk')))) ("left in the folder: {0}" -f ($left -join ', '))
  Remove-Item -Recurse -Force $folder -ErrorAction SilentlyContinue
  Report 'and keeps the installation key and the profile' (($null -ne $keyBefore) -and ((Find-Key) -eq $keyBefore) -and (Test-Path (Join-Path $env:LOCALAPPDATA 'Corvantis\WebView2')))

  # Asked to, it removes them too: this user's key of that name in either provider, the profile
  # and HKCU\Software\Corvantis.
  $status = Invoke-Watched $Setup @('/S') 120
  $status = Invoke-Watched (Join-Path $folder 'uninstall.exe') @('/S', '/REMOVEDATA') 120
  $deadline = (Get-Date).AddSeconds(60)
  while (((Test-Path (Join-Path $folder 'uninstall.exe')) -or (Test-Path $entryKey)) -and (Get-Date) -lt $deadline) { Start-Sleep -Milliseconds 500 }
  Report '/S /REMOVEDATA removes the installation key, the profile and HKCU\Software\Corvantis' (($null -eq (Find-Key)) -and -not (Test-Path (Join-Path $env:LOCALAPPDATA 'Corvantis\WebView2')) -and -not (Test-Path 'HKCU:\Software\Corvantis') -and -not (Test-Path $entryKey)) ("status {0}, key left: {1}" -f $status, (Find-Key))
  Write-Output ''
}

function Get-ServiceRecord([string]$Path) {
  # The local service's own test CA is not the machine's: its records are read without it.
  $previous = [System.Net.ServicePointManager]::ServerCertificateValidationCallback
  [System.Net.ServicePointManager]::ServerCertificateValidationCallback = { $true }
  try { return Invoke-RestMethod -Uri ($ServiceUrl.TrimEnd('/') + $Path) -UseBasicParsing }
  finally { [System.Net.ServicePointManager]::ServerCertificateValidationCallback = $previous }
}

function Test-UpdateGuards([string]$Exe) {
  Write-Output "== update guards: $Exe"
  $policy = 'HKCU:\Software\Policies\Corvantis'
  $errors = Join-Path $env:TEMP 'corvantis-update-smoke.txt'
  foreach ($disabled in @($true, $false)) {
    if ($disabled) {
      New-Item -Path $policy -Force | Out-Null
      New-ItemProperty -Path $policy -Name DisableSelfUpdate -PropertyType DWord -Value 1 -Force | Out-Null
    } else {
      Remove-Item -Path $policy -Recurse -ErrorAction SilentlyContinue
    }
    $before = Get-ServiceRecord '/__release-record'
    $reports = @((Get-ServiceRecord '/__record').pageReports).Count
    $shell = Start-Shell $Exe $ServiceUrl $errors
    Start-Sleep -Seconds $WaitSeconds
    $after = Get-ServiceRecord '/__release-record'
    $offered = @((Get-ServiceRecord '/__record').pageReports | Select-Object -Skip $reports |
      Where-Object { $_.kind -eq 'update-state' -and $_.state.status -eq 'available' }).Count -gt 0
    if ($disabled) {
      Report 'the policy value stops the release check: no feed request' ($after.feedRequests -eq $before.feedRequests) ("{0} then {1}" -f $before.feedRequests, $after.feedRequests)
    } else {
      Report 'without it the feed and its signature are fetched' (($after.feedRequests -gt $before.feedRequests) -and ($after.signatureRequests -gt $before.signatureRequests))
      Report 'and the signed release is offered (BCrypt verified it)' $offered
    }
    $shell.CloseMainWindow() | Out-Null
    $null = $shell.WaitForExit(15000)
  }
  Remove-Item -Path $policy -Recurse -ErrorAction SilentlyContinue
  Write-Output ''
}

function Test-Proxy([string]$Exe) {
  Write-Output "== behind the machine's proxy: $Exe"
  $service = [Uri]$ServiceUrl
  $proxy = [System.Net.WebRequest]::GetSystemWebProxy().GetProxy($service)
  if ($proxy.AbsoluteUri -eq $service.AbsoluteUri) {
    Report 'the machine names a proxy for the service' $false 'none is named: set one (Settings > Network > Proxy), or a PAC script, first'
    return
  }
  Write-Output "the system's proxy for $ServiceUrl : $proxy"
  $policy = 'HKCU:\Software\Policies\Corvantis'
  $errors = Join-Path $env:TEMP 'corvantis-proxy-smoke.txt'
  foreach ($mode in @('system', 'direct')) {
    New-Item -Path $policy -Force | Out-Null
    New-ItemProperty -Path $policy -Name ProxyMode -PropertyType String -Value $mode -Force | Out-Null
    $before = (Get-ServiceRecord '/__record').verifiedProofs
    $shell = Start-Shell $Exe $ServiceUrl $errors
    Start-Sleep -Seconds $WaitSeconds
    $after = (Get-ServiceRecord '/__record').verifiedProofs
    if ($mode -eq 'system') {
      Report "ProxyMode system: the handshake reaches the service through $proxy" ($after -gt $before) ("{0} proofs verified" -f ($after - $before))
    } else {
      # Whether the service is reachable without the proxy is the network's to say.
      Write-Output ("ProxyMode direct: {0} proofs verified without the proxy" -f ($after - $before))
    }
    $shell.CloseMainWindow() | Out-Null
    $null = $shell.WaitForExit(15000)
  }
  Remove-Item -Path $policy -Recurse -ErrorAction SilentlyContinue
  Write-Output ''
}

Test-Shell $Exe 'development'
if ($UpdateChecks) { Test-UpdateGuards $Exe }
if ($ProxyChecks) { Test-Proxy $Exe }
if ($ReleaseExe) { Test-Shell $ReleaseExe 'release' }
if ($Setup) { Test-Setup $Setup }
if ($script:Failures -eq 0) { Write-Output 'All checks passed.'; exit 0 }
Write-Output "$script:Failures check(s) failed"
exit 1
