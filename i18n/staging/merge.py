import json, sys, collections, os
ORDER=['bulkAssign','common','errors','auth','navigation','settings','gym','sync','dashboard','status','roles','clients','staff','classes','finances','days','routines','updater','gymInvites','gymSettings','notifications','inbox','services','export','offline']
root=os.path.dirname(os.path.abspath(__file__))+'/..'
areas=sys.argv[1:]
staged={a:json.load(open(f'{root}/staging/{a}.json',encoding='utf-8'),object_pairs_hook=collections.OrderedDict) for a in areas}
for lang in ('en','es','it'):
    path=f'{root}/{lang}.json'
    cur=json.load(open(path,encoding='utf-8'),object_pairs_hook=collections.OrderedDict)
    for a in areas:
        val=staged[a][lang]
        if a in cur: cur[a]=val; continue
        items=list(cur.items()); pos=0
        for i,(k,_) in enumerate(items):
            if k in ORDER and ORDER.index(k)<ORDER.index(a): pos=i+1
        items.insert(pos,(a,val)); cur=collections.OrderedDict(items)
    with open(path,'w',encoding='utf-8') as f:
        json.dump(cur,f,ensure_ascii=False,indent=2); f.write('\n')
    print(lang,list(cur.keys()))
