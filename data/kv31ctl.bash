# bash completion for kv31ctl: its commands and options, the value names after get, set and
# watch (asked of `kv31ctl names`, so a new register needs nothing here) with the prefixes of
# registers by address (reg:, in:), the choices of the enumerated values, ports and files.
# Installed as /usr/share/bash-completion/completions/kv31ctl and loaded by bash-completion.

# Where the serial devices are looked for.
_kv31ctl_devdir=/dev

_kv31ctl_commands='ports scan get set restart reset dump apply watch names commission readdress monitor serve'
_kv31ctl_value_options='--port --baud --parity --stop --station --timeout --connect-timeout
    --byte-timeout --retries --unit --rates --stations --restart-key --reset-key --interval
    --count --report --to --duration --save --from --reply-timeout --listen --token --record-dir'
_kv31ctl_flag_options='--json --verbose --restart --then-wait --stats --open --keep-token --listen-only --no-reconnect -h --help --version'
# The rates of the module, each of which a PC's port can be set to.
_kv31ctl_rates='1200 2400 4800 9600 19200 38400 43000 56000 57600 115200'

# The choices of an enumerated value, by name.
_kv31ctl_choices()
{
    case $1 in
        parity) echo none odd even ;;
        stop) echo 1 1.5 2 ;;
        baud) echo "$_kv31ctl_rates" ;;
        source[0-9]*) echo set ch1 ch2 ch3 ch4 ch5 ch6 ch7 ch8 ;;
        input-type[0-9]*) echo 0~5V 1~5V 0~10V 2~10V 0~20mA 4~20mA ;;
        rate[0-9]*) echo off 8sps 16sps 32sps 64sps 128sps 250sps 475sps 860sps ;;
        display[0-9]*) echo ad physical ;;
        sensor-type) echo PT100 PT1000 K J R S T E B N ;;
    esac
}

# The ports --port takes: the numbers KV31_PORTS gives, the stable names under serial/by-id,
# then USB adapters.
_kv31ctl_ports()
{
    local entry device
    local IFS=,
    for entry in $KV31_PORTS; do
        [[ $entry =~ ^[0-9]+= ]] && printf '%s\n' "${entry%%=*}"
    done
    for device in "$_kv31ctl_devdir"/serial/by-id/* "$_kv31ctl_devdir"/ttyUSB* "$_kv31ctl_devdir"/ttyACM*; do
        [[ -e $device ]] && printf '%s\n' "$device"
    done
}

# Offers the words on stdin that start with $1; a comma-separated list (scan's --port, --rates)
# is completed at its last item.
_kv31ctl_offer()
{
    local cur=$1 head= word
    if [[ $cur == *,* ]]; then
        head=${cur%,*},
        cur=${cur##*,}
    fi
    while IFS= read -r word; do
        [[ -n $word && $word == "$cur"* ]] && COMPREPLY+=("$head$word")
    done
}

# The value names kv31ctl knows, read from the table of `kv31ctl names` (its heading line
# skipped); only the writable ones with "set". Then the prefixes of registers by address:
# reg: (holding) and, except with "set", in: (input).
_kv31ctl_names()
{
    local name address code function access rest
    "$1" names 2>/dev/null | {
        read -r rest
        while read -r name address code function access rest; do
            [[ $2 == set && $access != read/write ]] || printf '%s\n' "$name"
        done
    }
    printf '%s\n' reg:
    [[ $2 == set ]] || printf '%s\n' in:
}

_kv31ctl()
{
    local cur prev words cword
    # Gateway addresses (tcp://host:502) carry colons: keep them inside their words.
    _init_completion -n : || return
    COMPREPLY=()

    # The value of an option.
    case $prev in
        --port)
            _kv31ctl_offer "$cur" < <(_kv31ctl_ports)
            # A path the lists do not hold (a pseudo-terminal's link, say).
            ((${#COMPREPLY[@]} == 0)) && [[ $cur == */* ]] && _filedir
            __ltrim_colon_completions "$cur"
            return
            ;;
        --baud) _kv31ctl_offer "$cur" < <(printf '%s\n' $_kv31ctl_rates); return ;;
        --rates) _kv31ctl_offer "$cur" < <(printf '%s\n' $_kv31ctl_rates); return ;;
        --parity) _kv31ctl_offer "$cur" < <(printf '%s\n' none odd even); return ;;
        --stop) _kv31ctl_offer "$cur" < <(printf '%s\n' 1 2); return ;;
        --unit) _kv31ctl_offer "$cur" < <(printf '%s\n' raw V mA); return ;;
        --report) _filedir; return ;;
        --record-dir) _filedir -d; return ;;
        --save|--from) _filedir pcap; return ;;
    esac
    local option
    for option in $_kv31ctl_value_options; do
        [[ $prev == "$option" ]] && return
    done

    if [[ $cur == -* ]]; then
        _kv31ctl_offer "$cur" < <(printf '%s\n' $_kv31ctl_value_options $_kv31ctl_flag_options)
        return
    fi

    # The command and its operands so far: the words that are neither options nor their values.
    local i word command= operands=() takes_value
    for ((i = 1; i < cword; i++)); do
        word=${words[i]}
        if [[ $word == -* ]]; then
            takes_value=
            for option in $_kv31ctl_value_options; do
                [[ $word == "$option" ]] && takes_value=1
            done
            [[ $takes_value ]] && ((i++))
        elif [[ -z $command ]]; then
            command=$word
        else
            operands+=("$word")
        fi
    done

    case $command in
        '') _kv31ctl_offer "$cur" < <(printf '%s\n' $_kv31ctl_commands) ;;
        get | watch) _kv31ctl_offer "$cur" < <(_kv31ctl_names "$1" get) ;;
        set)
            # NAME VALUE pairs: a name at even positions, its value after it.
            if ((${#operands[@]} % 2 == 0)); then
                _kv31ctl_offer "$cur" < <(_kv31ctl_names "$1" set)
            else
                _kv31ctl_offer "$cur" < <(printf '%s\n' $(_kv31ctl_choices "${operands[-1]}"))
            fi
            ;;
        apply | commission) ((${#operands[@]} == 0)) && _filedir ;;
    esac
    # A register's prefix alone (reg:, in:) is followed by its address, not a space.
    ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == *: ]] && compopt -o nospace
    __ltrim_colon_completions "$cur"
}
complete -F _kv31ctl kv31ctl
