<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>FileDialog</name>
    <message>
        <source>保存通讯记录</source>
        <translation>Save traffic log</translation>
    </message>
    <message>
        <source>文本文件 (*.txt);;所有文件 (*)</source>
        <translation>Text files (*.txt);;All files (*)</translation>
    </message>
</context>
<context>
    <name>Layout</name>
    <message>
        <source>KV31-P 调试软件</source>
        <translation>KV31-P Test Tool</translation>
    </message>
    <message>
        <source>通迅口</source>
        <translation>Port</translation>
    </message>
    <message>
        <source>不支持43000</source>
        <translation>43000 is not supported</translation>
    </message>
    <message>
        <source>PC端停止位不支持1.5位</source>
        <translation>The PC does not support 1.5 stop bits</translation>
    </message>
    <message>
        <source>校验</source>
        <translation>Parity</translation>
    </message>
    <message>
        <source>关闭</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>打开</source>
        <translation>Open</translation>
    </message>
    <message>
        <source>站地址</source>
        <translation>Station</translation>
    </message>
    <message>
        <source>需要配置的设备的站地址，广播请用0</source>
        <translation>Station address of the module to configure; 0 reaches every module</translation>
    </message>
    <message>
        <source>复位通信参数</source>
        <translation>Reset comms</translation>
    </message>
    <message>
        <source>在模块上电2秒内发送指令可进行波特率，校验，停止位，站地址复位成9600，8 N 1 1</source>
        <translation>Sent within 2 s of the module&apos;s power-on: resets rate, parity, stop bits and station to 9600, 8 N 1, 1</translation>
    </message>
    <message>
        <source>重启模块</source>
        <translation>Restart</translation>
    </message>
    <message>
        <source>波特率</source>
        <translation>Baud rate</translation>
    </message>
    <message>
        <source>设置</source>
        <translation>Set</translation>
    </message>
    <message>
        <source>PC不支持43000</source>
        <translation>The PC does not support 43000</translation>
    </message>
    <message>
        <source>读取</source>
        <translation>Read</translation>
    </message>
    <message>
        <source>通道选择</source>
        <translation>Channel</translation>
    </message>
    <message>
        <source>先选择通道再操作</source>
        <translation>Select the channel first</translation>
    </message>
    <message>
        <source>DA值</source>
        <translation>DA value</translation>
    </message>
    <message>
        <source>选中后输入电压电流值</source>
        <translation>Checked: enter volts or milliamps</translation>
    </message>
    <message>
        <source>电压</source>
        <translation>Volts</translation>
    </message>
    <message>
        <source>选中后为电流值</source>
        <translation>Checked: milliamps</translation>
    </message>
    <message>
        <source>模拟量输出设置</source>
        <translation>Analog output</translation>
    </message>
    <message>
        <source>AD值：0~16000/电压电流值可带小数点</source>
        <translation>Counts 0~16000, or volts/milliamps with decimals</translation>
    </message>
    <message>
        <source>停止位</source>
        <translation>Stop bits</translation>
    </message>
    <message>
        <source>PC端不支持1.5，可使用2.0停止位测试</source>
        <translation>The PC does not support 1.5; test with 2.0 stop bits</translation>
    </message>
    <message>
        <source>上电值设置</source>
        <translation>Power-on value</translation>
    </message>
    <message>
        <source>0-16000或0~20MA/0~10V</source>
        <translation>0-16000 or 0~20mA/0~10V</translation>
    </message>
    <message>
        <source>站地址设置</source>
        <translation>Station address</translation>
    </message>
    <message>
        <source>随机ID，会重复</source>
        <translation>Random ID; may repeat</translation>
    </message>
    <message>
        <source>满量程校准</source>
        <translation>Full-scale calibration</translation>
    </message>
    <message>
        <source>设置范围为(-128~127)</source>
        <translation>Range (-128~127)</translation>
    </message>
    <message>
        <source>自动查找</source>
        <translation>Auto find</translation>
    </message>
    <message>
        <source>请先关闭串口</source>
        <translation>Close the port first</translation>
    </message>
    <message>
        <source>设置输入源</source>
        <translation>Set source</translation>
    </message>
    <message>
        <source>DAC上限设置</source>
        <translation>Set DAC max</translation>
    </message>
    <message>
        <source>DAC下限设置</source>
        <translation>Set DAC min</translation>
    </message>
    <message>
        <source>先选择后操作</source>
        <translation>Select first</translation>
    </message>
    <message>
        <source>显示模式</source>
        <translation>Display mode</translation>
    </message>
    <message>
        <source>请选择</source>
        <translation>Select</translation>
    </message>
    <message>
        <source>模拟量输入类型设置</source>
        <translation>Analog input type</translation>
    </message>
    <message>
        <source>传感器输入类型</source>
        <translation>Sensor input type</translation>
    </message>
    <message>
        <source>物理量设置</source>
        <translation>Physical range</translation>
    </message>
    <message>
        <source>上限设置</source>
        <translation>Set max</translation>
    </message>
    <message>
        <source>上限读取</source>
        <translation>Read max</translation>
    </message>
    <message>
        <source>下限设置</source>
        <translation>Set min</translation>
    </message>
    <message>
        <source>下限读取</source>
        <translation>Read min</translation>
    </message>
    <message>
        <source>转换速率与使能</source>
        <translation>Conversion rate</translation>
    </message>
    <message>
        <source>传感器输入使能</source>
        <translation>Sensor input</translation>
    </message>
    <message>
        <source>实时物理量</source>
        <translation>Live values</translation>
    </message>
    <message>
        <source>读取CH1</source>
        <translation>Read CH1</translation>
    </message>
    <message>
        <source>读取CH2</source>
        <translation>Read CH2</translation>
    </message>
    <message>
        <source>读取CH3</source>
        <translation>Read CH3</translation>
    </message>
    <message>
        <source>读取CH4</source>
        <translation>Read CH4</translation>
    </message>
    <message>
        <source>读取CH5</source>
        <translation>Read CH5</translation>
    </message>
    <message>
        <source>读取CH6</source>
        <translation>Read CH6</translation>
    </message>
    <message>
        <source>读取CH7</source>
        <translation>Read CH7</translation>
    </message>
    <message>
        <source>读取CH8</source>
        <translation>Read CH8</translation>
    </message>
    <message>
        <source>读取所有</source>
        <translation>Read all</translation>
    </message>
    <message>
        <source>模块温度</source>
        <translation>Module temperature</translation>
    </message>
    <message>
        <source>实时AD值（16Bit)协议1</source>
        <translation>Live AD value (16 bit), protocol 1</translation>
    </message>
    <message>
        <source>实时AD值（16Bit)协议2</source>
        <translation>Live AD value (16 bit), protocol 2</translation>
    </message>
    <message>
        <source>实时AD值（16Bit)ZOLTEX协议</source>
        <translation>Live AD value (16 bit), ZOLTEX</translation>
    </message>
    <message>
        <source>不显示时请先读取输入类型</source>
        <translation>Blank: read the input type first</translation>
    </message>
</context>
<context>
    <name>LayoutItems</name>
    <message>
        <source>不支持</source>
        <translation>n/a</translation>
    </message>
    <message>
        <source>设定值</source>
        <translation>Set value</translation>
    </message>
    <message>
        <source>关闭</source>
        <translation>Off</translation>
    </message>
    <message>
        <source>开启</source>
        <translation>On</translation>
    </message>
    <message>
        <source>AD值</source>
        <translation>AD value</translation>
    </message>
    <message>
        <source>物理量</source>
        <translation>Physical</translation>
    </message>
</context>
<context>
    <name>Logic</name>
    <message>
        <source>请先选择通道</source>
        <translation>Select a channel first</translation>
    </message>
    <message>
        <source>请先输入数值</source>
        <translation>Enter a value first</translation>
    </message>
    <message>
        <source>请先选择</source>
        <translation>Select an entry first</translation>
    </message>
    <message>
        <source>请先选择模式</source>
        <translation>Select a mode first</translation>
    </message>
    <message>
        <source>请先选择类型</source>
        <translation>Select a type first</translation>
    </message>
    <message>
        <source>数据超范围（0~65535）</source>
        <translation>Value out of range (0~65535)</translation>
    </message>
    <message>
        <source>数据超范围（-128~127）</source>
        <translation>Value out of range (-128~127)</translation>
    </message>
    <message>
        <source>数据超范围（-3276~3276）</source>
        <translation>Value out of range (-3276~3276)</translation>
    </message>
    <message>
        <source>站地址超范围（0~65535）</source>
        <translation>Station address out of range (0~65535)</translation>
    </message>
    <message>
        <source>复位成功</source>
        <translation>Reset done</translation>
    </message>
    <message>
        <source>电压电流值</source>
        <translation>V/mA value</translation>
    </message>
    <message>
        <source>AD值</source>
        <translation>AD value</translation>
    </message>
    <message>
        <source>电流</source>
        <translation>mA</translation>
    </message>
    <message>
        <source>电压</source>
        <translation>Volts</translation>
    </message>
    <message>
        <source>开路</source>
        <translation>Open circuit</translation>
    </message>
    <message>
        <source>短路</source>
        <translation>Short circuit</translation>
    </message>
    <message>
        <source>超限</source>
        <translation>Over range</translation>
    </message>
    <message>
        <source>错误</source>
        <translation>Error</translation>
    </message>
    <message>
        <source>命令格式错误!</source>
        <translation>Malformed command!</translation>
    </message>
    <message>
        <source>站地址必须是数字!</source>
        <translation>The station address must be a number!</translation>
    </message>
    <message>
        <source>串口未打开!</source>
        <translation>The port is not open!</translation>
    </message>
    <message>
        <source>发送: </source>
        <translation>Sent: </translation>
    </message>
    <message>
        <source>接收: </source>
        <translation>Received: </translation>
    </message>
    <message>
        <source>本软件不支持43000波特率</source>
        <translation>This tool does not support 43000 baud</translation>
    </message>
    <message>
        <source>KV31-P调试软件</source>
        <translation>KV31-P Test Tool</translation>
    </message>
    <message>
        <source>KV31-P 调试软件</source>
        <translation>KV31-P Test Tool</translation>
    </message>
</context>
<context>
    <name>TrafficLog</name>
    <message>
        <source>无法写入日志文件 %1：%2</source>
        <translation>Cannot write the log file %1: %2</translation>
    </message>
</context>
<context>
    <name>frmMain</name>
    <message>
        <source>未发现串口!</source>
        <translation>No serial port found!</translation>
    </message>
    <message>
        <source>警告</source>
        <translation>Warning</translation>
    </message>
    <message>
        <source>串口COM%1已断开（设备被拔出或已关闭），请检查连接后重新打开。</source>
        <translation>Port COM%1 was lost (the device was unplugged or closed); check the connection and open it again.</translation>
    </message>
    <message>
        <source>串口打开失败!</source>
        <translation>The port could not be opened!</translation>
    </message>
    <message>
        <source>电脑的串口不能使用 %1 波特率。</source>
        <translation>The PC's serial port cannot use %1 baud.</translation>
    </message>
    <message>
        <source>网关连接失败：%1</source>
        <translation>The gateway could not be reached: %1</translation>
    </message>
    <message>
        <source>串口不接受这些线路设置。</source>
        <translation>The port does not take these line settings.</translation>
    </message>
    <message>
        <source>开始检测: COM-%1, 波特率 = %2</source>
        <translation>Probing: COM-%1, baud = %2</translation>
    </message>
    <message>
        <source>完成检测: COM-%1, 波特率 = %2, %3</source>
        <translation>Probed: COM-%1, baud = %2, %3</translation>
    </message>
    <message>
        <source>通讯正常</source>
        <translation>answered</translation>
    </message>
    <message>
        <source>通讯超时</source>
        <translation>timed out</translation>
    </message>
    <message>
        <source>收到: </source>
        <translation>Received: </translation>
    </message>
    <message>
        <source>检测完成!</source>
        <translation>Search done!</translation>
    </message>
    <message>
        <source>复制</source>
        <translation>Copy</translation>
    </message>
    <message>
        <source>全选</source>
        <translation>Select all</translation>
    </message>
    <message>
        <source>另存为…</source>
        <translation>Save as…</translation>
    </message>
    <message>
        <source>清除</source>
        <translation>Clear</translation>
    </message>
    <message>
        <source>时间戳</source>
        <translation>Timestamps</translation>
    </message>
    <message>
        <source>无法保存 %1：%2</source>
        <translation>Cannot save %1: %2</translation>
    </message>
    <message>
        <source>解码</source>
        <translation>Decode</translation>
    </message>
    <message>
        <source>站 %1</source>
        <translation>station %1</translation>
    </message>
    <message>
        <source>读取 %1</source>
        <translation>read %1</translation>
    </message>
    <message>
        <source>写入 %1</source>
        <translation>write %1</translation>
    </message>
    <message>
        <source>%1 -&gt; %2</source>
        <translation>%1 -&gt; %2</translation>
    </message>
    <message>
        <source>成功</source>
        <translation>ok</translation>
    </message>
    <message>
        <source>回显 %1</source>
        <translation>echo %1</translation>
    </message>
    <message>
        <source>异常 %1（%2）</source>
        <translation>exception %1 (%2)</translation>
    </message>
    <message>
        <source>无应答</source>
        <translation>no reply</translation>
    </message>
    <message>
        <source>广播，无需应答</source>
        <translation>broadcast, no reply expected</translation>
    </message>
    <message>
        <source>应答CRC错误：%1</source>
        <translation>reply with a bad CRC: %1</translation>
    </message>
    <message>
        <source>与请求不符的应答：%1</source>
        <translation>reply that does not fit the request: %1</translation>
    </message>
    <message>
        <source>无请求的应答：%1</source>
        <translation>reply without a request: %1</translation>
    </message>
    <message>
        <source>CRC错误的帧：%1</source>
        <translation>frame with a bad CRC: %1</translation>
    </message>
    <message>
        <source>噪声，%1 字节：%2</source>
        <translation>noise, %1 bytes: %2</translation>
    </message>
    <message>
        <source>%1 毫秒</source>
        <translation>%1 ms</translation>
    </message>
    <message>
        <source>%1 共 %2 个</source>
        <translation>%1 x%2</translation>
    </message>
    <message>
        <source>%1（一次读取可请求 1 至 %2 个）</source>
        <translation>%1 (a read may ask for 1 to %2)</translation>
    </message>
    <message>
        <source>非法功能</source>
        <translation>illegal function</translation>
    </message>
    <message>
        <source>非法数据地址</source>
        <translation>illegal data address</translation>
    </message>
    <message>
        <source>非法数据值</source>
        <translation>illegal data value</translation>
    </message>
    <message>
        <source>从站设备故障</source>
        <translation>server device failure</translation>
    </message>
    <message>
        <source>从站设备忙</source>
        <translation>server device busy</translation>
    </message>
    <message>
        <source>网关：无通往目标的路径</source>
        <translation>gateway: no path to the target</translation>
    </message>
    <message>
        <source>网关：目标无应答</source>
        <translation>gateway: the target did not answer</translation>
    </message>
    <message>
        <source>异常</source>
        <translation>exception</translation>
    </message>
    <message>
        <source>读线圈</source>
        <translation>read coils</translation>
    </message>
    <message>
        <source>读离散输入</source>
        <translation>read discrete inputs</translation>
    </message>
    <message>
        <source>读保持寄存器</source>
        <translation>read holding registers</translation>
    </message>
    <message>
        <source>读输入寄存器</source>
        <translation>read input registers</translation>
    </message>
    <message>
        <source>写单个线圈</source>
        <translation>write single coil</translation>
    </message>
    <message>
        <source>写单个寄存器</source>
        <translation>write single register</translation>
    </message>
    <message>
        <source>写多个线圈</source>
        <translation>write multiple coils</translation>
    </message>
    <message>
        <source>写多个寄存器</source>
        <translation>write multiple registers</translation>
    </message>
    <message>
        <source>功能码 0x%1</source>
        <translation>function 0x%1</translation>
    </message>
</context>
<context>
    <name>frmSplash</name>
    <message>
        <source>版权信息</source>
        <translation>Copyright</translation>
    </message>
    <message>
        <source>%1    版本 %2</source>
        <translation>%1    Version %2</translation>
    </message>
</context>
</TS>
