// The settings document of the log service (component-UI grammar), as
// tools read it with a type 1 request.
#include "Settings.h"

// Holds the whole XML text as one raw string, so quotes and line breaks stand unescaped and the
// text ends only at the closing delimiter. The XML declaration follows the opening parenthesis
// directly, because XML allows nothing before it, not even a line break. It names no encoding, so
// parsers assume UTF-8 and the Japanese labels must stay in it. Every other setting nests inside
// the "True" option of Log.Enable; "False" carries labels only. Log.Critical, unlike the other
// categories, offers no "None". Log.Enable and Log.Path state no default, and Log.B64.Limit has no
// upper bound, while Log.Hex.Limit stops at 64.
const char LogConfig_xml[] = R"xml(<?xml version="1.0"?>
<xmlroot>
	<ui language="en" label="Log Service Configuration"/>
	<ui language="ja" label="ログサービス設定"/>
	<choice id="Log.Enable" type="string">
		<ui language="en" label="Logging" tooltip="Enable or disable logging."/>
		<ui language="ja" label="ログ" tooltip="ログ出力の有効/無効を設定する。"/>
		<option value="True">
			<ui language="en" label="Enable"/>
			<ui language="ja" label="有効"/>
			<choice id="Log.Critical" type="string" default="Full">
				<ui language="en" label="Critical" tooltip="Log output setting for critical events."/>
				<ui language="ja" label="クリティカル" tooltip="クリティカルイベントのログ設定。"/>
				<option value="Text">
					<ui language="en" label="Log Text Only"/>
					<ui language="ja" label="文字出力のみ"/>
				</option>
				<option value="Full">
					<ui language="en" label="Log Text and Binary"/>
					<ui language="ja" label="文字とバイナリを出力"/>
				</option>
			</choice>
			<choice id="Log.RavlinAPI" type="string" default="Full">
				<ui language="en" label="Ravlin API" tooltip="Log output setting for Ravlin API interface."/>
				<ui language="ja" label="Ravlin API" tooltip="Ravlin APIのログ設定。"/>
				<option value="None">
					<ui language="en" label="Do Not Log"/>
					<ui language="ja" label="出力しない"/>
				</option>
				<option value="Text">
					<ui language="en" label="Log Text Only"/>
					<ui language="ja" label="文字出力のみ"/>
				</option>
				<option value="Full">
					<ui language="en" label="Log Text and Binary"/>
					<ui language="ja" label="文字とバイナリを出力"/>
				</option>
			</choice>
			<choice id="Log.Port" type="string" default="Text">
				<ui language="en" label="Port" tooltip="Log output setting for low level port communication."/>
				<ui language="ja" label="通信" tooltip="通信ポートのログ設定"/>
				<option value="None">
					<ui language="en" label="Do Not Log"/>
					<ui language="ja" label="出力しない"/>
				</option>
				<option value="Text">
					<ui language="en" label="Log Text Only"/>
					<ui language="ja" label="文字出力のみ"/>
				</option>
				<option value="Full">
					<ui language="en" label="Log Text and Binary"/>
					<ui language="ja" label="文字とバイナリを出力"/>
				</option>
			</choice>
			<choice id="Log.Client" type="string" default="Text">
				<ui language="en" label="Client" tooltip="Log output setting for client side of Norva Veltra Service."/>
				<ui language="ja" label="クライアント" tooltip="アプリ側のログ設定。"/>
				<option value="None">
					<ui language="en" label="Do Not Log"/>
					<ui language="ja" label="出力しない"/>
				</option>
				<option value="Text">
					<ui language="en" label="Log Text Only"/>
					<ui language="ja" label="文字出力のみ"/>
				</option>
				<option value="Full">
					<ui language="en" label="Log Text and Binary"/>
					<ui language="ja" label="文字とバイナリを出力"/>
				</option>
			</choice>
			<choice id="Log.Server" type="string" default="Text">
				<ui language="en" label="Service" tooltip="Log output setting for the Norva Veltra Service Interface."/>
				<ui language="ja" label="サーバ" tooltip="サービス側のログ設定。"/>
				<option value="None">
					<ui language="en" label="Do Not Log"/>
					<ui language="ja" label="出力しない"/>
				</option>
				<option value="Text">
					<ui language="en" label="Log Text Only"/>
					<ui language="ja" label="文字出力のみ"/>
				</option>
				<option value="Full">
					<ui language="en" label="Log Text and Binary"/>
					<ui language="ja" label="文字とバイナリを出力"/>
				</option>
			</choice>
			<choice id="Log.Spooler" type="string" default="Text">
				<ui language="en" label="Print Job" tooltip="Log output setting for Print Jobs and Spooler Information."/>
				<ui language="ja" label="印刷ジョブ" tooltip="印刷ジョブ情報のログ設定。"/>
				<option value="None">
					<ui language="en" label="Do Not Log"/>
					<ui language="ja" label="出力しない"/>
				</option>
				<option value="Text">
					<ui language="en" label="Log Text Only"/>
					<ui language="ja" label="文字出力のみ"/>
				</option>
				<option value="Full">
					<ui language="en" label="Log Text and Binary"/>
					<ui language="ja" label="文字とバイナリを出力"/>
				</option>
			</choice>
			<range id="Log.Hex.Limit" type="number" default="1" min="0" max="64">
				<ui language="en" label="Hexadecimal Dump" tooltip="Maximum size of binary data in KB below which data is output in Hexadecimal."/>
				<ui language="ja" label="16進数形式長" tooltip="16進数形式を出力最大なデータ長（KB単位）"/>
			</range>
			<range id="Log.B64.Limit" type="number" default="64" min="0">
				<ui language="en" label="Base64 Dump" tooltip="Maximum size of binary data in KB below which data is output in Base64."/>
				<ui language="ja" label="Base64形式長" tooltip="Base64形式を出力最大なデータ長（KB単位）"/>
			</range>
			<value id="Log.Path" type="string">
				<ui language="en" label="Log File Directory" tooltip="Full path to folder in which to save log data"/>
				<ui language="ja" label="ログ出力先" tooltip="ログを出力するディレクトリ"/>
			</value>
			<range id="Log.Size" type="number" default="5" min="1" max="1024">
				<ui language="en" label="Log Size Limit (MB)" tooltip="Maximum size of log file before backup is created."/>
				<ui language="ja" label="ファイル長(MB)" tooltip="ログファイルサイズの上限（MB単位）"/>
			</range>
			<range id="Log.Count" type="number" default="1" min="1" max="9">
				<ui language="en" label="Backup File Count" tooltip="Number of backup files to create for log data."/>
				<ui language="ja" label="バックアップ数" tooltip="保存するバックアップファイルの最大数"/>
			</range>
		</option>
		<option value="False">
			<ui language="en" label="Disable"/>
			<ui language="ja" label="無効"/>
		</option>
	</choice>
</xmlroot>
)xml";
