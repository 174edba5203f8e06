// The UI text table: every key in Korean and English.
#include "app/i18n.h"

namespace norvale {

const std::map<std::string_view, TextPair>& text_table() {
    // Never destroyed: a run's thread may still write its last status line
    // while the process ends.
    static const auto* table = new std::map<std::string_view, TextPair>{
        // sign-in dialog
        {"login.title", {"Norvale 로그인", "Norvale Sign in"}},
        {"login.sub",
         {"실시간 번역 자막 서비스를 사용하려면 로그인하세요.",
          "Sign in to use live translated captions."}},
        {"login.google", {"Google 계정으로 로그인", "Sign in with Google"}},
        {"login.or", {"─  또는 이메일로  ─", "─  or with email  ─"}},
        {"login.email", {"이메일", "Email"}},
        {"login.pw", {"비밀번호", "Password"}},
        {"login.pw.ph", {"비밀번호 (6자 이상)", "Password (6+ characters)"}},
        {"login.btn", {"로그인", "Sign in"}},
        {"login.busy", {"처리 중…", "Working…"}},
        {"login.signup", {"회원가입", "Sign up"}},
        {"login.reset", {"비밀번호 찾기", "Forgot password"}},
        {"login.err.email", {"이메일을 입력하세요.", "Enter your email."}},
        {"login.err.pw", {"비밀번호를 입력하세요.", "Enter your password."}},
        {"api.insecure_url",
         {"서버 주소({url})가 암호화되지 않은 http:// 주소입니다. 로그인 정보가 그대로 전송되므로 "
          "사용할 수 없습니다. https:// 주소를 설정하세요.",
          "The server address ({url}) is plain http://, which would send your sign-in "
          "unencrypted, so it is not used. Set an https:// address."}},
        {"login.signup.q", {"{email} 으로 가입하시겠습니까?", "Create an account for {email}?"}},
        {"login.reset.sent",
         {"비밀번호 재설정 메일을 보냈습니다. 메일함을 확인하세요.",
          "Password reset email sent. Check your inbox."}},
        // Google browser sign-in, the dialog's Google button
        {"login.google.wait",
         {"브라우저에서 Google 계정을 선택하세요… (최대 3분)",
          "Choose your Google account in the browser… (up to 3 min)"}},
        // caption pipeline
        {"st.micstart", {"마이크 캡처 시작", "Microphone capture started"}},
        {"st.stopped", {"중지됨", "Stopped"}},
        {"st.paused",
         {"무음 {n:g}분 → 자동 일시정지 (음성인식 서버 연결 해제)",
          "{n:g} min of silence → auto-paused (speech server disconnected)"}},
        {"st.resumed",
         {"소리 감지 → 음성인식 서버 재연결", "Sound detected → reconnecting speech server"}},
        {"st.trerr", {"번역 오류: {e}", "Translation error: {e}"}},
        {"st.hberr", {"사용량 보고 실패: {e}", "Usage report failed: {e}"}},
        {"st.exhausted",
         {"사용 가능한 시간을 모두 사용했습니다. 구독 후 이용해 주세요.",
          "You've used all your available time. Please subscribe to continue."}},
        {"st.devmode",
         {"개발 모드: 로컬 .env 키로 직접 호출",
          "Developer mode: calling providers directly with local .env keys"}},
        {"err.needlogin", {"로그인이 필요합니다.", "Please sign in."}},
        // recognizer status
        {"st.connecting", {"음성인식 서버 연결 중…", "Connecting to speech server…"}},
        {"st.connected", {"음성인식 서버 연결됨", "Speech server connected"}},
        {"st.connfail",
         {"음성인식 서버 연결 실패 ({m}): {e}", "Speech server connection failed ({m}): {e}"}},
        {"st.sttmsg", {"음성인식 오류: {m}", "Speech recognition error: {m}"}},
        // control panel layout
        {"app.title", {"Norvale {v} – 실시간 번역 자막", "Norvale {v} – Live Translated Captions"}},
        {"grp.input", {"입력", "Input"}},
        {"grp.ai", {"AI 설정 (키는 .env 에 두는 것을 권장)", "AI settings (keys belong in .env)"}},
        {"grp.output", {"자막 출력", "Caption output"}},
        {"lbl.mic", {"마이크", "Microphone"}},
        {"lbl.level", {"입력 레벨", "Input level"}},
        {"lbl.srclang", {"입력 언어", "Spoken language"}},
        {"lbl.tgtlang", {"송출 언어", "Caption language"}},
        {"lbl.stt", {"전사(STT)", "Transcription (STT)"}},
        {"lbl.trmodel", {"번역 모델", "Translation model"}},
        {"lbl.monitor", {"모니터", "Monitor"}},
        {"lbl.pos", {"위치", "Position"}},
        {"lbl.font", {"글자 크기", "Font size"}},
        {"lbl.lines", {"표시 줄 수", "Lines shown"}},
        {"lbl.opacity", {"배경 불투명도", "Background opacity"}},
        {"lbl.clear", {"자막 유지 시간", "Caption hold time"}},
        {"lbl.pause", {"무음 자동 일시정지", "Auto-pause on silence"}},
        {"opt.bottom", {"하단", "Bottom"}},
        {"opt.top", {"상단", "Top"}},
        {"opt.none", {"사용 안 함", "Off"}},
        {"suffix.sec", {" 초", " s"}},
        {"suffix.min", {" 분", " min"}},
        {"chk.showsrc", {"원문(입력 언어)도 함께 표시", "Also show original text"}},
        {"tip.pause",
         {"무음이 이 시간 이상 지속되면 STT 연결을 끊어 과금을 멈추고, 소리가 나면 자동 재연결",
          "After this much silence the STT connection closes to stop billing; sound reconnects "
          "automatically"}},
        {"btn.refresh", {"새로고침", "Refresh"}},
        {"btn.preview", {"오버레이 미리보기", "Overlay preview"}},
        {"btn.logout", {"로그아웃", "Sign out"}},
        {"lbl.login", {"로그인: <b>{email}</b>", "Signed in: <b>{email}</b>"}},
        {"lbl.log", {"로그 / 전사·번역 결과", "Log / transcript & translation"}},
        {"dlg.logout.busy", {"자막 송출을 먼저 중지하세요.", "Stop captioning first."}},
        {"log.micfail", {"[마이크 열기 실패] {t}", "[Mic open failed] {t}"}},
        {"preview.src",
         {"자막 미리보기입니다. 이 위치에 번역이 표시됩니다.",
          "자막 미리보기입니다. 이 위치에 번역이 표시됩니다."}},
        {"preview.dst",
         {"This is a caption preview. Translations will appear here.",
          "This is a caption preview. Translations will appear here."}},
        {"mic.default", {" (기본)", " (default)"}},
        {"screen.primary", {" (주 모니터)", " (primary)"}},
        // caption page for streaming software and second screens
        {"chk.capage", {"자막 페이지", "Caption page"}},
        {"tip.capage",
         {"OBS 같은 방송 프로그램의 브라우저 소스나 두 번째 화면의 브라우저에서 이 주소를 여세요. "
          "이 컴퓨터에서만 열립니다.",
          "Open this address in a browser source of streaming software such as OBS, or in a "
          "browser on a second screen. It opens on this computer only."}},
        {"lbl.capage.port", {"포트", "Port"}},
        {"btn.copy", {"복사", "Copy"}},
        {"log.capage.on",
         {"[자막 페이지] {url} 에서 자막을 보여 줍니다.",
          "[Caption page] Serving captions at {url}"}},
        {"log.capage.busy",
         {"[자막 페이지] 포트 {port} 을(를) 열 수 없습니다 (이미 사용 중이거나 허용되지 않음): "
          "{t}. "
          "다른 포트를 고른 뒤 다시 켜세요.",
          "[Caption page] Can't open port {port} (in use or not allowed): {t}. Pick another "
          "port and turn the page on again."}},
        // captioning run, quota and billing
        {"btn.start", {"▶ 시작", "▶ Start"}},
        {"btn.stop", {"■ 중지", "■ Stop"}},
        {"btn.pausedstop",
         {"⏸ 일시정지 중 (소리 나면 재개) — 클릭 시 중지",
          "⏸ Paused (resumes on sound) — click to stop"}},
        {"btn.subscribe", {"구독하기 ($9.99/월)", "Subscribe ($9.99/mo)"}},
        {"btn.manage", {"구독 관리", "Manage subscription"}},
        {"quota.checking", {"남은 시간 확인 중…", "Checking remaining time…"}},
        {"quota.fail", {"남은 시간 확인 실패", "Couldn't check remaining time"}},
        {"quota.dev", {"개발 모드 (로컬 키)", "Developer mode (local keys)"}},
        {"quota.line",
         {"{plan} 남은 시간: <b>{h}시간 {m:02d}분</b>{tot}",
          "{plan} time left: <b>{h}h {m:02d}m</b>{tot}"}},
        {"quota.free", {"무료", "Free"}},
        {"quota.paid", {"유료", "Paid"}},
        {"quota.tot", {" / {h}시간", " / {h}h"}},
        {"dlg.exhausted.title", {"무료 시간 소진", "Free time used up"}},
        {"dlg.exhausted.body",
         {"무료 4시간을 모두 사용했습니다.\n월 $9.99 구독(매월 6시간 포함)으로 계속 "
          "사용하시겠습니까?",
          "You've used all 4 free hours.\nContinue with the $9.99/month plan (6 hours included)?"}},
        {"dlg.billing", {"구독", "Subscription"}},
        {"dlg.error", {"오류", "Error"}},
        {"log.billing.opened",
         {"브라우저에서 결제/구독 관리 페이지를 열었습니다. 완료 후 앱으로 돌아오면 남은 시간이 "
          "갱신됩니다.",
          "Opened the billing page in your browser. Your remaining time refreshes when you "
          "return."}},
        {"log.src", {"[원문] {t}", "[Source] {t}"}},
        {"log.tr", {"[번역] {t}", "[Translation] {t}"}},
        {"log.err", {"[오류] {t}", "[Error] {t}"}},
        {"log.stopreq", {"중지 요청…", "Stopping…"}},
        {"log.update", {"새 버전 {v} 이 있습니다 → {url}", "Version {v} is available → {url}"}},
        {"err.ssl",
         {"보안 연결 검증에 실패했습니다. 이 네트워크의 방화벽이 SSL 검사를 하는 것으로 "
          "보입니다.\n네트워크 관리자에게 {hosts} 의 SSL 검사 예외를 요청하거나, 다른 "
          "네트워크(휴대폰 핫스팟 등)로 시도해 보세요.",
          "Secure connection verification failed. This network's firewall appears to inspect SSL "
          "traffic.\nAsk the network admin to bypass SSL inspection for {hosts}, or try another "
          "network (e.g. a phone hotspot)."}},
        // subtitle generation job
        {"sub.st.checkout", {"결제 페이지를 여는 중…", "Opening checkout…"}},
        {"sub.st.waitpay",
         {"브라우저에서 결제를 완료해 주세요… ({s}초 경과)",
          "Complete the payment in your browser… ({s}s)"}},
        {"sub.st.paid", {"결제 확인됨. 자막 생성 시작", "Payment confirmed. Generating…"}},
        {"sub.st.lang",
         {"{lang} 자막 번역 중 ({done}/{total} 문장)",
          "Translating {lang} ({done}/{total} lines)"}},
        {"sub.err.timeout",
         {"결제 확인 시간이 초과되었습니다. 결제하셨다면 잠시 후 다시 시도하세요.",
          "Payment confirmation timed out. If you paid, try again shortly."}},
        // subtitle dialog
        {"sub.btn", {"자막 생성 (SRT)", "Create subtitles (SRT)"}},
        {"sub.title", {"다국어 자막 생성", "Multilingual subtitle generator"}},
        {"sub.session", {"녹취 세션", "Recorded session"}},
        {"sub.nosessions",
         {"저장된 세션이 없습니다. 자막 송출을 실행하면 전사 내용이 자동으로 기록됩니다.",
          "No recorded sessions yet. Run live captioning and the transcript is recorded "
          "automatically."}},
        {"sub.session.item",
         {"{date} · {min}분 · 문장 {n}개 ({lang})", "{date} · {min} min · {n} lines ({lang})"}},
        {"sub.edit.hint",
         {"원문 자막을 검토·수정하세요 (텍스트 칸을 더블클릭). 수정 내용은 세션에 저장됩니다.",
          "Review and edit the source captions (double-click a text cell). Edits are saved to the "
          "session."}},
        {"sub.col.start", {"시작", "Start"}},
        {"sub.col.end", {"끝", "End"}},
        {"sub.col.text", {"원문 자막 (수정 가능)", "Source caption (editable)"}},
        {"sub.langs", {"대상 언어 (언어당 ${p}/분)", "Target languages (${p}/min per language)"}},
        {"sub.price.none",
         {"번역할 언어를 선택하세요. 원문 자막은 결제 완료 후 번역 자막과 함께 제공됩니다.",
          "Select target languages. The source SRT is delivered together with the translations "
          "after payment."}},
        {"sub.price",
         {"{n}개 언어 × {m}분 × ${p} = <b>${total}</b> (원문 자막 포함)",
          "{n} languages × {m} min × ${p} = <b>${total}</b> (source SRT included)"}},
        {"sub.selall", {"전체 선택", "Select all"}},
        {"sub.selnone", {"전체 해제", "Clear all"}},
        {"sub.generate", {"결제하고 자막 생성", "Pay & generate"}},
        {"sub.pickdir", {"자막을 저장할 폴더 선택", "Choose a folder for the subtitle files"}},
        {"sub.st.done",
         {"완료! {n}개 자막 파일이 저장되었습니다:\n{files}",
          "Done! {n} subtitle files saved:\n{files}"}},
        {"sub.err.nolang", {"대상 언어를 선택하세요.", "Select at least one target language."}},
        {"sub.err.nosegs",
         {"이 세션에는 자막 문장이 없습니다.", "This session has no caption lines."}},
        // credential store
        {"log.credstore",
         {"자격 증명 저장소를 사용할 수 없습니다 ({e}): 키와 로그인 정보는 이번 실행 동안만 "
          "메모리에 보관됩니다.",
          "Credential store unavailable ({e}): keys and sign-in are kept in memory for this run "
          "only."}},
    };
    return *table;
}

}  // namespace norvale
